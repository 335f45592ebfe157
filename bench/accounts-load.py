#!/usr/bin/env python3
"""Personal accounts under load, against the one user of the settings file in the same run:

- GetLicenseStats at 32 connections with HTTP Basic on every call (no session kept), as a
  personal account and as the original user: the account's throughput over the original's
  (goal >= 0.9: a verified login is remembered, so an account costs one Argon2id verification,
  not one per call);
- the service's resident set during 100 simultaneous first logins of 100 accounts (goal: at most
  idle + 128 MiB, since at most four verifications of 19 MiB run at once).

    bench/accounts-load.py <build-dir> [--duration 10s]
"""
import argparse
import base64
import json
import os
import shutil
import sqlite3
import subprocess
import tempfile
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "support"))
import quarn_service  # noqa: E402

LICENCES = 1000
ACCOUNTS = 100


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def call(url, authorization, body=None):
    request = urllib.request.Request(url, data=body, headers={"Authorization": authorization})
    try:
        with urllib.request.urlopen(request, timeout=60) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def add_account(service, name, role, password):
    body = json.dumps({"_parameters": [name, role, password]}).encode()
    status, text = call(service.url + "rest/TAccountMethods/%22AddAccount%22", service.auth, body)
    if status != 200:
        sys.exit(f"accounts-load: AddAccount {name}: {status} {text[:200]!r}")


def wrk(url, authorization, duration):
    out = subprocess.run(["wrk", "-t2", "-c32", f"-d{duration}", "--timeout", "30s", "-H",
                          f"Authorization: {authorization}", "-s", os.path.join(HERE, "wrk-report.lua"), url],
                         check=True, capture_output=True, text=True).stdout
    for line in reversed(out.splitlines()):
        if line.startswith("{"):
            return json.loads(line)
    sys.exit("accounts-load: no report from wrk:\n" + out)


def rss_mib(pid):
    return quarn_service.status_kib(pid, "VmRSS") / 1024.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--duration", default="5s", help="per wrk run (four runs)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    if shutil.which("wrk") is None:
        sys.exit("accounts-load: wrk is missing (scripts/install-deps installs it)")

    cached = quarn_service.demo_db(build, LICENCES, 3)
    service = None
    try:
        # A copy of its own: the accounts are kept beside the database.
        folder = tempfile.mkdtemp(prefix="quarn-accounts-bench-")
        quarn_service.on_exit(lambda: shutil.rmtree(folder, ignore_errors=True))
        db = os.path.join(folder, "demo.sdb")
        shutil.copy2(cached, db)
        service = quarn_service.Service(build, db)
        with sqlite3.connect(db) as connection:
            guid = connection.execute("SELECT LicenseGUID FROM License LIMIT 1").fetchone()[0]
        url = service.rest + "GetLicenseStats/" + urllib.parse.quote(guid)

        add_account(service, "bench", "reader", "bench-password")
        # In the order A B B A, so that a change in the machine's load weighs on both alike.
        runs = {"original": [], "personal": []}
        for who in ("original", "personal", "personal", "original"):
            runs[who].append(wrk(url, service.auth if who == "original" else basic("bench", "bench-password"),
                                 args.duration))
        original, personal = ({"rps": sum(r["rps"] for r in runs[w]) / 2,
                               "non2xx": sum(r["non2xx"] for r in runs[w])} for w in ("original", "personal"))

        for i in range(ACCOUNTS):
            add_account(service, f"first{i}", "reader", f"pw-{i}")
        time.sleep(1.5)  # the heap gives back what the set-up took once the service is idle
        idle = rss_mib(service.proc.pid)
        peak = [idle]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], rss_mib(service.proc.pid))
                time.sleep(0.005)

        sampler = threading.Thread(target=sample)
        sampler.start()
        results = []
        start = threading.Barrier(ACCOUNTS)

        refused = []

        def login(i):
            # The service serves 32 requests at once and refuses more ("try again later"): such
            # a client tries again, as any would.
            start.wait()
            while True:
                status, body = call(service.rest + "GetSettings", basic(f"first{i}", f"pw-{i}"))
                if b"try again later" not in body:
                    break
                refused.append(i)
                time.sleep(0.02)
            results.append(status)

        began = time.monotonic()
        threads = [threading.Thread(target=login, args=(i,)) for i in range(ACCOUNTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - began
        stop.set()
        sampler.join()

        print(f"Accounts on loopback, {LICENCES} licences, wrk -c32 2 x {args.duration} each, Basic on every call")
        print(f"  GetLicenseStats original user: {original['rps']:.0f} req/s, personal account: "
              f"{personal['rps']:.0f} req/s (non-2xx {original['non2xx']} / {personal['non2xx']})")
        print(f"  {ACCOUNTS} simultaneous first logins: {results.count(200)} answered 200 in {took:.2f} s "
              f"({len(refused)} tries refused as over the limit and repeated); "
              f"RSS idle {idle:.0f} MiB, peak {peak[0]:.0f} MiB")
        quarn_service.print_goals("accounts-load", [
            ("personal / original GetLicenseStats throughput at 32 connections",
             personal["rps"] / max(original["rps"], 1), ">=", 0.9),
            (f"RSS above idle during {ACCOUNTS} simultaneous first logins (MiB)", peak[0] - idle, "<=", 128),
        ])
    finally:
        if service:
            service.stop()


if __name__ == "__main__":
    main()
