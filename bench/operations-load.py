#!/usr/bin/env python3
"""Operating figures of QuarnhubManagerService on loopback.

    bench/operations-load.py <build-dir> [--duration 10s] [--only metrics|backup]

- metrics: GetLicenseStats with wrk at 32 connections, the service with its metrics on (and
  /metrics read every second from the admin listener, as Prometheus would) against the same
  service with QUARN_METRICS=off, alternating runs in one go. Goal: on >= 0.97 x off.
- backup: a 100,000-licence database while one writer applies change sets (quarnctl apply,
  in a loop): the online backup (GET /ds_manager/backup into a file) against
  `sqlite3 <db> ".backup <file>"` of the same file (goal <= 1.5 x; run with the writer paused,
  since the shell's backup starts over at every commit of another program), and the service's peak
  resident memory during the backup above its idle memory (goal <= 64 MiB).
Figures are reported, never asserted.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MiB = 1 << 20

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import quarn_service  # noqa: E402
from quarn_service import demo_db, status_kib  # noqa: E402


class Service(quarn_service.Service):
    def __init__(self, build, db, env_extra=None, admin=False):
        super().__init__(build, db, env=env_extra, admin=admin, prefix="quarn-operations-")

    def session(self):
        return quarn_service.open_session(self.rest + "GetSettings", "admin", self.password)


def wrk(url, session, duration, connections=32):
    cmd = ["wrk", "-t2", f"-c{connections}", f"-d{duration}", "--timeout", "30s",
           "-H", f"Pragma: dssession={session}", "-s", os.path.join(HERE, "wrk-report.lua"), url]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    for line in reversed(out.splitlines()):
        if line.startswith("{"):
            return json.loads(line)
    sys.exit("operations-load: no report from wrk:\n" + out)


def scenario_metrics(build, duration, rounds=2):
    tmp = tempfile.mkdtemp(prefix="quarn-metrics-")
    db = os.path.join(tmp, "bench.sdb")
    shutil.copyfile(demo_db(build, 1000), db)
    import sqlite3
    with sqlite3.connect(db) as c:
        guid = c.execute("SELECT LicenseGUID FROM License ORDER BY rowid LIMIT 1").fetchone()[0]
    path = "/ds_manager/rest/TServerMethods1/GetLicenseStats/" + urllib.request.quote(guid, safe="")
    on = Service(build, db, admin=True)
    off = Service(build, db, env_extra={"QUARN_METRICS": "off"})
    stop = threading.Event()

    def scrape():  # as Prometheus does, once a second
        while not stop.wait(1.0):
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{on.admin}/metrics", timeout=5) as r:
                    r.read()
            except OSError:
                pass

    scraper = threading.Thread(target=scrape)
    scraper.start()
    try:
        results = {"on": [], "off": []}
        sessions = {"on": on.session(), "off": off.session()}
        for _ in range(rounds):
            for name, service in (("off", off), ("on", on)):
                r = wrk(f"http://127.0.0.1:{service.port}{path}", sessions[name], duration)
                results[name].append(r["rps"])
                if r["non2xx"] or r["socket_errors"]:
                    print(f"  warning: {name}: {r['non2xx']} non-2xx, {r['socket_errors']} socket errors")
        with urllib.request.urlopen(f"http://127.0.0.1:{on.admin}/metrics", timeout=5) as r:
            text = r.read().decode()
        counted = sum(float(v) for v in re.findall(
            r'^quarnhub_requests_total\{operation="GetLicenseStats",status="2xx"\} (\S+)$', text, re.M))
    finally:
        stop.set()
        scraper.join()
        on.stop()
        off.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    mean_on = sum(results["on"]) / len(results["on"])
    mean_off = sum(results["off"]) / len(results["off"])
    print(f"GetLicenseStats, 32 connections, {rounds} alternating runs of {duration} each")
    print(f"  metrics off: {', '.join(f'{x:.0f}' for x in results['off'])} requests/s")
    print(f"  metrics on:  {', '.join(f'{x:.0f}' for x in results['on'])} requests/s "
          f"({counted:.0f} requests counted)")
    print(f"  ratio on/off: {mean_on / mean_off:.3f} (goal >= 0.97)")


def scenario_backup(build, licences=100000):
    tmp = tempfile.mkdtemp(prefix="quarn-backup-")
    db = os.path.join(tmp, "bench.sdb")
    shutil.copyfile(demo_db(build, licences), db)
    service = Service(build, db)
    quarnctl = os.path.join(build, "quarnctl")
    stop = threading.Event()
    running = threading.Event()  # cleared: the writer waits
    idle_writer = threading.Event()
    applied = [0]

    def writer():
        n = 0
        while not stop.is_set():
            if not running.is_set():
                idle_writer.set()
                running.wait(0.1)
                continue
            idle_writer.clear()
            n += 1
            path = os.path.join(tmp, "change.json")
            with open(path, "w") as f:
                json.dump({"Settings": {"insert": [{"Name": f"bench-{n}", "Value": str(n)}]}}, f)
            r = subprocess.run([quarnctl, "--url", f"http://127.0.0.1:{service.port}/ds_manager/",
                                "--password-file", service.password_file, "--timeout", "120", "apply", path],
                               capture_output=True)
            if r.returncode == 0:
                applied[0] += 1

    try:
        time.sleep(1.0)
        idle = status_kib(service.proc.pid, "VmRSS")
        thread = threading.Thread(target=writer)
        thread.start()
        times_online, times_sqlite, peaks = [], [], []
        for i in range(3):
            running.set()
            time.sleep(1.0)
            with open(f"/proc/{service.proc.pid}/clear_refs", "w") as f:
                f.write("5")  # the peak starts again from now
            out = os.path.join(tmp, f"online-{i}.tar")
            request = urllib.request.Request(f"http://127.0.0.1:{service.port}/ds_manager/backup")
            request.add_header("Authorization", service.auth)
            start = time.perf_counter()
            with urllib.request.urlopen(request, timeout=600) as reply, open(out, "wb") as f:
                shutil.copyfileobj(reply, f, 1 << 20)
            times_online.append(time.perf_counter() - start)
            peaks.append(status_kib(service.proc.pid, "VmHWM"))
            os.remove(out)
            # sqlite3 .backup starts over whenever another program commits, so it runs with the
            # writer paused: the plain copy of the file, the lower bound.
            running.clear()
            idle_writer.wait()
            out = os.path.join(tmp, f"sqlite-{i}.sdb")
            start = time.perf_counter()
            subprocess.run(["sqlite3", db, f".backup '{out}'"], check=True)
            times_sqlite.append(time.perf_counter() - start)
            os.remove(out)
        stop.set()
        thread.join()
    finally:
        stop.set()
        service.stop()
        size = os.path.getsize(db)
        shutil.rmtree(tmp, ignore_errors=True)
    online, plain = min(times_online), min(times_sqlite)
    print(f"Backup of a {licences}-licence database ({size / MiB:.1f} MiB) while a writer runs "
          f"({applied[0]} change sets applied meanwhile), best of 3")
    print(f"  GET /ds_manager/backup: {online:.3f} s; sqlite3 .backup: {plain:.3f} s; "
          f"ratio {online / plain:.2f} (goal <= 1.5)")
    print(f"  service memory: idle {idle / 1024:.1f} MiB, peak during the backup {max(peaks) / 1024:.1f} MiB, "
          f"{(max(peaks) - idle) / 1024:.1f} MiB above idle (goal <= 64)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--duration", default="10s")
    parser.add_argument("--only", choices=["metrics", "backup"])
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    if args.only in (None, "metrics"):
        scenario_metrics(build, args.duration)
    if args.only in (None, "backup"):
        scenario_backup(build)


if __name__ == "__main__":
    main()
