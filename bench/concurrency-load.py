#!/usr/bin/env python3
"""Several clients at once against QuarnhubManagerService on loopback.

    bench/concurrency-load.py <build-dir> [--session-calls N] [--only NAME ...]

Scenarios (counts and ratios are reported, never asserted):
- mixed: 8 writers (quarnctl apply, 200 LicenseStat rows and one Settings row each) and 8
  readers (GetLicenseStats over HTTP) at once, 5 rounds: failures, exact row counts,
  PRAGMA integrity_check.
- pairs: 50 pairs of simultaneous quarnctl apply: failures, exact counts, integrity_check.
- sessions: N calls (default 1,000,000; --session-calls or QUARN_BENCH_SESSION_CALLS) with
  Basic credentials and no session reuse, run by wrk in parts of about a tenth each (wrk runs for
  a time, not a count): resident memory after them above idle, throughput of the last part over
  the first.
- inflation: change sets that inflate far (a zlib stream past 1 GiB in one member, alone and
  four at once; valid 64 and 200 MiB texts; a 512 MiB text): answer, time and peak resident
  memory of each case above idle, against what the call may inflate; the valid texts also
  against a plain prepared INSERT of the same text (bench/prepared-insert) in the same run.
- outside: another program's reader (4 s of every 5, with 8 applications queued; 12 s at once)
  and writer (3 s): answers, waits and the order of the commits.
"""
import argparse
import base64
import concurrent.futures
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MiB = 1 << 20

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import quarn_service  # noqa: E402
from quarn_service import status_kib  # noqa: E402


def reset_peak(pid):
    """Resets the process's peak resident memory (VmHWM) to its current value."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


class Service(quarn_service.Service):
    def __init__(self, build, db):
        super().__init__(build, db, prefix="quarn-concurrency-")

    def call(self, method, body=None, timeout=120):
        """(status, body text) of one call with Basic credentials."""
        request = urllib.request.Request(self.rest + method, data=body, method="POST" if body is not None else "GET")
        request.add_header("Authorization", self.auth)
        try:
            with urllib.request.urlopen(request, timeout=timeout) as reply:
                return reply.status, reply.read().decode("utf-8", "replace")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode("utf-8", "replace")


def demo_db(build, tmp, licences=50):
    """A copy of the cached demo database in tmp."""
    cached = quarn_service.demo_db(build, licences)
    db = os.path.join(tmp, "bench.sdb")
    shutil.copyfile(cached, db)
    return db


def integrity(db):
    with sqlite3.connect(db) as c:
        return c.execute("PRAGMA integrity_check").fetchone()[0]


def count(db, sql):
    with sqlite3.connect(db) as c:
        return c.execute(sql).fetchone()[0]


class Writers:
    """quarnctl apply runs, each with 200 LicenseStat rows and one Settings row of its own."""

    def __init__(self, build, service, guid, tmp):
        self.quarnctl = os.path.join(build, "tools", "quarnctl", "quarnctl")
        if not os.access(self.quarnctl, os.X_OK):
            self.quarnctl = os.path.join(build, "quarnctl")
        self.service = service
        self.guid = guid
        self.tmp = tmp
        self.serial = 0
        self.lock = threading.Lock()

    def change_file(self):
        with self.lock:
            self.serial += 1
            n = self.serial
        rows = [{"LicenseGUID": self.guid, "MachineName": f"bench-{n}-{i}", "LastSeen": "2026-01-01T00:00:00",
                 "LaunchCount": i, "UsageHours": 1.5, "ClientVersion": "9.9"} for i in range(200)]
        changes = {"LicenseStat": {"insert": rows},
                   "Settings": {"insert": [{"Name": f"bench-setting-{n}", "Value": str(n)}]}}
        path = os.path.join(self.tmp, f"changes-{n}.json")
        with open(path, "w") as f:
            json.dump(changes, f)
        return path

    def start(self):
        path = self.change_file()
        return subprocess.Popen([self.quarnctl, "--url", f"http://127.0.0.1:{self.service.port}/ds_manager/",
                                 "--password-file", self.service.password_file, "--timeout", "120",
                                 "apply", path], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def finish(procs):
    """Waits for the quarnctl runs; (failures, first error text, longest seconds)."""
    failures, first = 0, ""
    for p in procs:
        _, err = p.communicate()
        if p.returncode != 0:
            failures += 1
            first = first or err.strip()
    return failures, first


def scenario_mixed(build, rounds=5, writers=8, readers=8):
    tmp = tempfile.mkdtemp(prefix="quarn-mixed-")
    db = demo_db(build, tmp)
    service = Service(build, db)
    try:
        guid = count(db, "SELECT LicenseGUID FROM License ORDER BY rowid LIMIT 1")
        stats0 = count(db, "SELECT COUNT(*) FROM LicenseStat")
        settings0 = count(db, "SELECT COUNT(*) FROM Settings")
        w = Writers(build, service, guid, tmp)
        write_failures = read_failures = 0
        longest = 0.0
        first_error = ""
        stats_url = f"GetLicenseStats/%7B{guid[1:-1]}%7D"
        for _ in range(rounds):
            results = []

            def read():
                t0 = time.monotonic()
                status, body = service.call(stats_url)
                results.append((status, body, time.monotonic() - t0))

            t0 = time.monotonic()
            procs = [w.start() for _ in range(writers)]
            threads = [threading.Thread(target=read) for _ in range(readers)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            f, e = finish(procs)
            longest = max(longest, time.monotonic() - t0, *(r[2] for r in results))
            write_failures += f
            first_error = first_error or e
            for status, body, _ in results:
                if status != 200:
                    read_failures += 1
                    first_error = first_error or body[:200]
        stats = count(db, "SELECT COUNT(*) FROM LicenseStat") - stats0
        settings = count(db, "SELECT COUNT(*) FROM Settings") - settings0
    finally:
        service.stop()
    print(f"mixed: {writers} writers + {readers} readers x {rounds} rounds: write failures {write_failures}, "
          f"read failures {read_failures}, longest round {longest:.2f} s")
    print(f"  rows written: LicenseStat {stats} (expected {rounds * writers * 200}), "
          f"Settings {settings} (expected {rounds * writers}); integrity_check {integrity(db)}")
    if first_error:
        print(f"  first error: {first_error}")
    shutil.rmtree(tmp, ignore_errors=True)


def scenario_pairs(build, pairs=50):
    tmp = tempfile.mkdtemp(prefix="quarn-pairs-")
    db = demo_db(build, tmp)
    service = Service(build, db)
    try:
        guid = count(db, "SELECT LicenseGUID FROM License ORDER BY rowid LIMIT 1")
        stats0 = count(db, "SELECT COUNT(*) FROM LicenseStat")
        w = Writers(build, service, guid, tmp)
        failures, first_error, longest = 0, "", 0.0
        for _ in range(pairs):
            t0 = time.monotonic()
            f, e = finish([w.start(), w.start()])
            longest = max(longest, time.monotonic() - t0)
            failures += f
            first_error = first_error or e
        stats = count(db, "SELECT COUNT(*) FROM LicenseStat") - stats0
    finally:
        service.stop()
    print(f"pairs: {pairs} pairs of simultaneous quarnctl apply: failures {failures}, longest pair {longest:.2f} s")
    print(f"  LicenseStat rows written {stats} (expected {pairs * 2 * 200}); integrity_check {integrity(db)}")
    if first_error:
        print(f"  first error: {first_error}")
    shutil.rmtree(tmp, ignore_errors=True)


def run_wrk(url, auth, seconds, threads=2, conns=16):
    """(requests, requests per second, non-2xx answers) of one wrk run of that many seconds."""
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{conns}", f"-d{seconds}s", "--timeout", "30s",
                          "-H", f"Authorization: {auth}", url],
                         check=True, capture_output=True, text=True).stdout
    done = re.search(r"(\d+) requests in", out)
    rate = re.search(r"Requests/sec:\s+([0-9.]+)", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return (int(done.group(1)) if done else 0, float(rate.group(1)) if rate else 0.0,
            int(errors.group(1)) if errors else 0)


def scenario_sessions(build, calls):
    if shutil.which("wrk") is None:
        print("sessions: wrk is missing (scripts/install-deps installs it)")
        return
    tmp = tempfile.mkdtemp(prefix="quarn-sessions-")
    db = demo_db(build, tmp)
    service = Service(build, db)
    try:
        # A method with the least work of its own: the cost measured is that of the sessions.
        url = f"http://127.0.0.1:{service.port}/ds_manager/rest/DSAdmin/GetPlatformName"
        service.call("GetProducts")
        idle = status_kib(service.proc.pid, "VmRSS")
        # wrk runs for a time, not a count: the calls go in parts of about a tenth each, timed
        # from a short first measurement, until the count is reached.
        probe, rate, non2xx = run_wrk(url, service.auth, 2)
        seconds = max(1, round(calls / 10 / max(rate, 1)))
        done, rates = probe, []
        while done < calls:
            n, r, e = run_wrk(url, service.auth, seconds)
            done += n
            non2xx += e
            rates.append(r)
        after = status_kib(service.proc.pid, "VmRSS")
    finally:
        service.stop()
    print(f"sessions: {done} calls with Basic credentials, no session reuse, 16 connections, "
          f"{len(rates)} parts of {seconds} s after a 2 s probe; non-2xx answers {non2xx}")
    print(f"  resident memory: idle {idle / 1024:.1f} MiB, after {after / 1024:.1f} MiB, "
          f"growth {(after - idle) / 1024:.1f} MiB  [goal <= 40 MB]")
    if rates:
        print(f"  throughput first / last part: {rates[0]:.0f} / {rates[-1]:.0f} req/s, "
              f"ratio {rates[-1] / max(rates[0], 1):.2f}  [goal >= 0.90]")
    shutil.rmtree(tmp, ignore_errors=True)


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def text(b):
    return varint(len(b)) + b


def settings_insert_delta(value_bytes, name):
    """The storage of a Settings delta inserting one row named name (Settings.Name is unique)
    whose Value is value_bytes, as the pieces of a zlib stream (so that the whole storage is
    never held here)."""
    head = b"QDS\x1a\x01C" + text(b"Settings") + varint(3)
    for column, decl, flags in ((b"SettingID", b"INTEGER", 3), (b"Name", b"TEXT", 5), (b"Value", b"TEXT", 1)):
        head += text(column) + text(decl) + bytes([flags])
    head += b"I" + b"\x00" + b"\x03" + text(name) + b"\x03" + varint(value_bytes)
    return head, b"\xff" + varint(1)


def member_text(pieces_and_fill):
    head, fill, tail = pieces_and_fill
    z = zlib.compressobj(6)
    out = [z.compress(head)]
    block = b"x" * MiB
    left = fill
    while left > 0:
        k = min(left, MiB)
        out.append(z.compress(block[:k]))
        left -= k
    out.append(z.compress(tail))
    out.append(z.flush())
    return base64.b64encode(b"".join(out)).decode()


def zeros_text(n):
    z = zlib.compressobj(9)
    block = bytes(MiB)
    out = [z.compress(block) for _ in range(n // MiB)]
    out.append(z.flush())
    return base64.b64encode(b"".join(out)).decode()


def change_set(members):
    deltas = {name: "" for name in ("License", "LicenseStat", "Settings", "Products", "Company")}
    # Empty deltas for the tables not carrying the case.
    empty_meta = b"QDS\x1a\x01C" + text(b"") + varint(1) + text(b"X") + text(b"") + b"\x00" + b"\xff" + varint(0)
    for name in deltas:
        deltas[name] = base64.b64encode(zlib.compress(empty_meta)).decode()
    deltas.update(members)
    return json.dumps(deltas).encode()


def prepared_insert(build, tmp, size):
    """(seconds, peak KiB above idle) of bench/prepared-insert on a fresh copy of the demo database."""
    folder = os.path.join(tmp, "prepared")
    os.makedirs(folder, exist_ok=True)
    db = demo_db(build, folder)
    out = subprocess.run([os.path.join(build, "bench", "prepared-insert"), db, str(size)], check=True,
                         capture_output=True, text=True).stdout.split()
    os.remove(db)
    return float(out[1]), int(out[3])


def scenario_inflation(build):
    tmp = tempfile.mkdtemp(prefix="quarn-inflation-")
    db = demo_db(build, tmp)
    service = Service(build, db)
    pid = service.proc.pid
    method = "%22ApplyChangesLicenseStats%22"
    try:
        service.call("GetProducts")
        bomb = change_set({"LicenseStat": zeros_text(1100 * MiB)})
        cases = [("1 GiB zlib stream in one member", None, bomb, 1),
                 ("the same, four at once", None, bomb, 4)]
        for mib in (64, 200, 512):
            head, tail = settings_insert_delta(mib * MiB, f"bench-big-{mib}".encode())
            cases.append((f"valid change set with one {mib} MiB text", mib if mib <= 256 else None,
                          change_set({"Settings": member_text((head, mib * MiB, tail))}), 1))
        print("inflation: peak resident memory of each case above idle (goal: within about twice what the "
              "call may inflate, at most 256 MiB per call)")
        for name, inflates_mib, body, parallel in cases:
            time.sleep(0.5)
            idle = status_kib(pid, "VmRSS")
            reset_peak(pid)
            t0 = time.monotonic()
            with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
                answers = list(pool.map(lambda _: service.call(method, body, timeout=300), range(parallel)))
            seconds = time.monotonic() - t0
            peak = status_kib(pid, "VmHWM")
            statuses = ",".join(str(s) for s, _ in answers)
            message = answers[0][1][:160].replace("\n", " ")
            print(f"  {name}: request {len(body) / MiB:.1f} MiB, answer {statuses} in {seconds:.1f} s, "
                  f"peak {(peak - idle) / 1024:.0f} MiB above idle")
            print(f"    answer: {message}")
            if inflates_mib:
                print(f"    peak / inflated = {(peak - idle) / 1024 / inflates_mib:.2f}  [goal <= 2]")
                base_seconds, base_peak = prepared_insert(build, tmp, inflates_mib * MiB)
                print(f"    plain prepared INSERT of the same text: {base_seconds:.1f} s, peak "
                      f"{base_peak / 1024:.0f} MiB above idle (text included) = {base_peak / 1024 / inflates_mib:.2f} "
                      f"x inflated")
                print(f"    time / prepared INSERT = {seconds / base_seconds:.2f}  [goal <= 2]")
            else:
                print(f"    refused before anything was kept; peak / call limit (256 MiB) = "
                      f"{(peak - idle) / 1024 / 256:.2f}  [goal about 2 or less]")
        with sqlite3.connect(db) as c:
            written = c.execute("SELECT COUNT(*) FROM Settings WHERE Name LIKE 'bench-big-%'").fetchone()[0]
        print(f"  rows written by refused cases: none expected; 'bench-big-' rows present: {written} "
              f"(2: the valid 64 and 200 MiB cases)")
    finally:
        service.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def scenario_outside(build):
    """What another program's reads and writes do to change applications."""
    tmp = tempfile.mkdtemp(prefix="quarn-outside-")
    db = demo_db(build, tmp)
    service = Service(build, db)
    method = "%22ApplyChangesLicenseStats%22"

    def body(name):
        head, tail = settings_insert_delta(16, name.encode())
        return change_set({"Settings": member_text((head, 16, tail))})

    def hold(seconds, kind, stop=None, free=0.0):
        """Holds a read (kind "read") or write ("write") transaction for seconds, once, or
        repeatedly with free seconds between until stop is set."""
        c = sqlite3.connect(db, timeout=30, isolation_level=None)
        try:
            while True:
                c.execute("BEGIN IMMEDIATE" if kind == "write" else "BEGIN")
                c.execute("SELECT COUNT(*) FROM Settings").fetchone()
                time.sleep(seconds)
                c.execute("COMMIT")
                if stop is None or stop.is_set():
                    return
                time.sleep(free)
        finally:
            c.close()

    def timed(name):
        t0 = time.monotonic()
        status, text = service.call(method, body(name), timeout=120)
        return status, time.monotonic() - t0, text

    try:
        service.call(method, body("outside-warm-up"))
        print("outside: another program's reads and writes next to change applications (busy timeout 10 s)")
        # A reader holding its read transaction 4 s of every 5, and 8 applications sent 0.5 s apart.
        stop = threading.Event()
        reader = threading.Thread(target=hold, args=(4.0, "read", stop, 1.0))
        reader.start()
        time.sleep(0.2)
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            futures = []
            for i in range(8):
                futures.append(pool.submit(timed, f"outside-queued-{i}"))
                time.sleep(0.5)
            answers = [f.result() for f in futures]
        stop.set()
        reader.join()
        with sqlite3.connect(db) as c:
            order = [r[0] for r in c.execute("SELECT Name FROM Settings WHERE Name LIKE 'outside-queued-%' "
                                             "ORDER BY SettingID")]
        failed = sum(1 for s, _, _ in answers if s != 200)
        print(f"  reader 4 s of every 5, 8 applies 0.5 s apart: {8 - failed} of 8 succeeded, longest "
              f"{max(t for _, t, _ in answers):.1f} s, committed in arrival order: "
              f"{order == [f'outside-queued-{i}' for i in range(8)]}")
        # One read transaction longer than the busy timeout.
        reader = threading.Thread(target=hold, args=(12.0, "read"))
        reader.start()
        time.sleep(0.2)
        status, seconds, text = timed("outside-long-read")
        reader.join()
        print(f"  reader holding 12 s: answer {status} after {seconds:.1f} s ({text[:60].strip()})")
        # Another program's write transaction.
        writer = threading.Thread(target=hold, args=(3.0, "write"))
        writer.start()
        time.sleep(0.2)
        status, seconds, _ = timed("outside-after-write")
        writer.join()
        print(f"  writer holding its transaction 3 s: answer {status} after {seconds:.1f} s")
    finally:
        service.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build")
    ap.add_argument("--session-calls", type=int,
                    default=int(os.environ.get("QUARN_BENCH_SESSION_CALLS", "1000000")),
                    help="calls of the session scenario (default 1,000,000)")
    ap.add_argument("--only", nargs="*", choices=["mixed", "pairs", "sessions", "inflation", "outside"])
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    if not os.access(os.path.join(build, "QuarnhubManagerService"), os.X_OK):
        sys.exit("concurrency-load: QuarnhubManagerService is not built")
    chosen = args.only or ["mixed", "pairs", "sessions", "inflation", "outside"]
    if "mixed" in chosen:
        scenario_mixed(build)
    if "pairs" in chosen:
        scenario_pairs(build)
    if "sessions" in chosen:
        scenario_sessions(build, args.session_calls)
    if "inflation" in chosen:
        scenario_inflation(build)
    if "outside" in chosen:
        scenario_outside(build)


if __name__ == "__main__":
    main()
