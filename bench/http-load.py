#!/usr/bin/env python3
"""End-to-end HTTP load benchmark of QuarnhubManagerService with wrk on loopback.

    bench/http-load.py <build-dir> [--duration 10s]

Copies the demo database of 10,000 licences (made by tools/demo-db/make-demo-db into
<build>/bench-data on first use) into a temporary folder, starts the service there on a free
loopback port (tests/support/quarn_service.py), opens one session and runs wrk with that session: GetLicenses with 1 and 8 connections, GetLicenseStats on one licence with 1
and 32 connections. Reports requests per second, p50 and p99 latency, non-2xx answers and the
service's peak resident memory. The in-process cost of the same calls (the data service
benchmark, bench_data, on the same database) is measured right before and right after the HTTP
runs, and the ratios against the goals are printed from the mean. Since wall-clock ratios
suffer when other work shares the machine, the load average and a load-independent ratio
(service CPU time per request over in-process CPU time per call) are printed too.

Then the scenarios of the faster data path, each against its goal:
- GetLicenses at 1 connection on a database written between reads (every read is a real one)
  against the fused C pipeline with libdeflate (bench_data's FusedGetLicenses);
- GetLicenses at 1 connection on an unchanged database against the same service with its
  kept results switched off (QUARN_RESULT_CACHE_MB=0);
- GetLicenseStats at 32 connections: service CPU per call against the C lower bound over HTTP
  (bench/lower-bound-server: one thread, the fused pipeline, which also opens its connection
  per call) under the same wrk run;
- resident memory 10 s after a burst of 100 simultaneous GetLicenses (on a database written
  right before, so every call reads) against the idle service.
Figures are reported, never asserted.
"""
import argparse
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
LICENCES = 10000

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from quarn_service import Service, cpu_seconds, demo_db, free_port, open_session, print_goals, status_kib, stop_process, wait_listening  # noqa: E402,E501


def get(url, session):
    request = urllib.request.Request(url)
    request.add_header("Pragma", f"dssession={session}")
    with urllib.request.urlopen(request, timeout=60) as reply:
        body = reply.read()
        if reply.status != 200:
            sys.exit(f"http-load: {url} answered {reply.status}")
        return body


def touch_database(db, step):
    """One committed change by another program, as the administration client's writes do."""
    with sqlite3.connect(db) as c:
        c.execute("UPDATE License SET Seats = ? WHERE rowid = 1", (1 + step % 1000,))
    c.close()


def written_between_reads(url, session, db, calls):
    """Mean seconds of a GetLicenses call when the database was written right before it."""
    total = 0.0
    for i in range(calls):
        touch_database(db, i)
        start = time.perf_counter()
        get(url, session)
        total += time.perf_counter() - start
    return total / calls


def burst(url, session, count):
    """count simultaneous calls; returns the number that succeeded."""
    barrier = threading.Barrier(count)
    ok = []

    def one():
        barrier.wait()
        try:
            get(url, session)
            ok.append(1)
        except Exception:
            pass

    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return len(ok)


def run_wrk(url, connections, session, duration, pid):
    threads = min(connections, 2)
    cpu_before = cpu_seconds(pid)
    cmd = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{duration}", "--timeout", "30s",
           "-H", f"Pragma: dssession={session}", "-s", os.path.join(HERE, "wrk-report.lua"), url]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    for line in reversed(out.splitlines()):
        if line.startswith("{"):
            report = json.loads(line)
            report["cpu_per_request"] = (cpu_seconds(pid) - cpu_before) / max(report["requests"], 1)
            return report
    sys.exit("http-load: no report from wrk:\n" + out)


def in_process(build, db, guid):
    """{call: (wall seconds, CPU seconds)} per call of the in-process benchmark, or None."""
    exe = os.path.join(build, "bench", "bench_data")
    if not os.access(exe, os.X_OK):
        return None
    env = dict(os.environ, QUARN_BENCH_DB=db, QUARN_BENCH_GUID=guid)
    out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_filter=InProcess"],
                         check=True, capture_output=True, text=True, env=env).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
        times[b["name"].split("/")[0]] = (b["real_time"] * scale, b["cpu_time"] * scale)
    return times


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build", help="build folder holding QuarnhubManagerService")
    ap.add_argument("--duration", default=os.environ.get("QUARN_BENCH_DURATION", "10s"),
                    help="wrk duration per run (default 10s)")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    program = os.path.join(build, "QuarnhubManagerService")
    if not os.access(program, os.X_OK):
        sys.exit(f"http-load: {program} is not built")
    if shutil.which("wrk") is None:
        sys.exit("http-load: wrk is missing (scripts/install-deps installs it)")

    tmp = tempfile.mkdtemp(prefix="quarn-http-load-")
    service = None
    proc = None
    try:
        cached = demo_db(build, LICENCES)
        db = os.path.join(tmp, "bench.sdb")
        shutil.copyfile(cached, db)
        with sqlite3.connect(db) as c:
            guid = c.execute("SELECT LicenseGUID FROM License ORDER BY rowid LIMIT 1").fetchone()[0]

        load_before = os.getloadavg()[0]
        before = in_process(build, db, guid)

        service = Service(build, db, prefix="quarn-http-load-")
        proc, port, password = service.proc, service.port, service.password
        base = f"http://127.0.0.1:{port}/ds_manager/rest/TServerMethods1"
        session = open_session(f"{base}/GetProducts", "admin", password)
        stats_url = f"{base}/GetLicenseStats/%7B{guid[1:-1]}%7D"
        licences_url = f"{base}/GetLicenses"

        # Memory: idle, then a burst of simultaneous calls that all read, then 10 s of quiet.
        time.sleep(1)
        idle_kib = status_kib(proc.pid, "VmRSS")
        touch_database(db, 0)
        burst_ok = burst(licences_url, session, 100)
        time.sleep(10)
        after_burst_kib = status_kib(proc.pid, "VmRSS")
        burst_peak_kib = status_kib(proc.pid, "VmHWM")

        # Every read a real one: the database is written before each.
        cpu_before_written = cpu_seconds(proc.pid)
        t_written = written_between_reads(licences_url, session, db, 30)
        cpu_written = (cpu_seconds(proc.pid) - cpu_before_written) / 30
        runs = [("GetLicenses", 1, f"{base}/GetLicenses"),
                ("GetLicenses", 8, f"{base}/GetLicenses"),
                ("GetLicenseStats", 1, stats_url),
                ("GetLicenseStats", 32, stats_url)]
        results = {}
        print(f"HTTP load on loopback, {LICENCES} licences, wrk {args.duration} per run, one session")
        print(f"{'call':<17}{'conns':>6}{'req/s':>11}{'p50 ms':>10}{'p99 ms':>10}{'non-2xx':>9}"
              f"{'sock err':>9}{'CPU ms/req':>12}")
        for name, conns, url in runs:
            r = run_wrk(url, conns, session, args.duration, proc.pid)
            results[(name, conns)] = r
            print(f"{name:<17}{conns:>6}{r['rps']:>11.1f}{r['p50_us'] / 1000:>10.2f}{r['p99_us'] / 1000:>10.2f}"
                  f"{r['non2xx']:>9}{r['socket_errors']:>9}{r['cpu_per_request'] * 1000:>12.2f}")
        print(f"service peak resident memory: {status_kib(proc.pid, 'VmHWM') / 1024:.1f} MiB")
        service.stop()
        service = None

        # The same service with its kept results switched off, on the unchanged database.
        service = Service(build, db, env={"QUARN_RESULT_CACHE_MB": "0"}, prefix="quarn-http-load-")
        proc, port = service.proc, service.port
        base = f"http://127.0.0.1:{port}/ds_manager/rest/TServerMethods1"
        session = open_session(f"{base}/GetProducts", "admin", service.password)
        uncached = run_wrk(f"{base}/GetLicenses", 1, session, args.duration, proc.pid)
        print(f"{'GetLicenses uncached':<17}{1:>6}{uncached['rps']:>11.1f}{uncached['p50_us'] / 1000:>10.2f}"
              f"{uncached['p99_us'] / 1000:>10.2f}{uncached['non2xx']:>9}{uncached['socket_errors']:>9}"
              f"{uncached['cpu_per_request'] * 1000:>12.2f}")
        service.stop()
        service = None
        proc = None

        # The C lower bound over HTTP, same call, same load.
        lb_stats = None
        lb_exe = os.path.join(build, "bench", "lower-bound-server")
        if os.access(lb_exe, os.X_OK):
            port = free_port()
            proc = subprocess.Popen([lb_exe, str(port), db])
            wait_listening(port, proc)
            lb_stats = run_wrk(f"http://127.0.0.1:{port}/ds_manager/rest/TServerMethods1/GetLicenseStats/"
                               f"%7B{guid[1:-1]}%7D", 32, "none", args.duration, proc.pid)
            print(f"{'C lower bound GetLicenseStats':<17}{32:>6}{lb_stats['rps']:>11.1f}"
                  f"{lb_stats['p50_us'] / 1000:>10.2f}{lb_stats['p99_us'] / 1000:>10.2f}{lb_stats['non2xx']:>9}"
                  f"{lb_stats['socket_errors']:>9}{lb_stats['cpu_per_request'] * 1000:>12.2f}")
    finally:
        if service is not None:
            service.stop()
        else:
            stop_process(proc)

    try:
        after = in_process(build, db, guid)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"load average (1 min) before / after: {load_before:.2f} / {os.getloadavg()[0]:.2f}"
          f" on {os.cpu_count()} CPUs")
    calls = ("GetLicenses", "GetLicenseStats", "FusedGetLicenses", "FusedGetLicenseStats")
    if not before or not after or any(c not in before or c not in after for c in calls):
        print("in-process benchmark (bench/bench_data) not available: ratios not computed")
        return
    wall = {c: (before[c][0] + after[c][0]) / 2 for c in calls}
    cpu = {c: (before[c][1] + after[c][1]) / 2 for c in calls}
    for c in calls:
        print(f"in-process {c}: {before[c][0] * 1000:.3f} / {after[c][0] * 1000:.3f} ms per call before / after"
              f" (CPU {cpu[c] * 1000:.3f} ms)")
    t_lic, t_stat = wall["GetLicenses"], wall["GetLicenseStats"]
    r1 = results[("GetLicenses", 1)]
    r8 = results[("GetLicenses", 8)]
    r32 = results[("GetLicenseStats", 32)]
    goals = [
        ("GetLicenses, 1 connection: HTTP time / in-process time", (1.0 / r1["rps"]) / t_lic, "<=", 1.25),
        ("GetLicenses, 8 / 1 connections throughput", r8["rps"] / r1["rps"], ">=", 1.8),
        ("GetLicenseStats, 32 connections: req/s x in-process time", r32["rps"] * t_stat, ">=", 0.8),
    ]
    print_goals("ratios", goals)
    print("load-independent: service CPU per request / in-process CPU per call (uncached)")
    for (name, conns), r in results.items():
        print(f"  {name}, {conns} connection(s): {r['cpu_per_request'] / cpu[name]:.2f}")

    fused_lic, fused_stat_cpu = wall["FusedGetLicenses"], cpu["FusedGetLicenseStats"]
    limit_kib = 2 * idle_kib + 20 * 1024
    print(f"GetLicenses, database written between reads: {t_written * 1000:.2f} ms per call over HTTP"
          f" (service CPU {cpu_written * 1000:.2f} ms), fused C pipeline {fused_lic * 1000:.2f} ms"
          f" (CPU {cpu['FusedGetLicenses'] * 1000:.2f} ms)")
    print(f"GetLicenses, unchanged database: {r1['rps']:.1f} req/s kept results, {uncached['rps']:.1f} req/s uncached")
    lb_cpu = lb_stats["cpu_per_request"] if lb_stats else float("nan")
    print(f"GetLicenseStats, 32 connections: {r32['cpu_per_request'] * 1000:.3f} ms CPU per call,"
          f" C lower bound over HTTP {lb_cpu * 1000:.3f} ms, fused C pipeline in process {fused_stat_cpu * 1000:.3f} ms")
    print(f"memory: idle {idle_kib / 1024:.1f} MiB; burst of 100 GetLicenses ({burst_ok} answered),"
          f" peak {burst_peak_kib / 1024:.1f} MiB, 10 s later {after_burst_kib / 1024:.1f} MiB")
    fast = [
        ("GetLicenses 1 conn, written between reads: req/s / fused C req/s", fused_lic / t_written, ">=", 0.9),
        ("  the same by CPU: fused C CPU per call / service CPU per call", cpu["FusedGetLicenses"] / cpu_written,
         ">=", 0.9),
        ("GetLicenses 1 conn, unchanged database: req/s / uncached req/s", r1["rps"] / uncached["rps"], ">=", 10.0),
        ("GetLicenseStats 32 conns: CPU per call / C lower bound CPU per call", r32["cpu_per_request"] / lb_cpu,
         "<=", 1.2),
        ("RSS 10 s after a burst of 100 / (2 x idle + 20 MiB)", after_burst_kib / limit_kib, "<=", 1.0),
    ]
    print_goals("faster data path ratios", fast)


if __name__ == "__main__":
    main()
