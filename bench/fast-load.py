#!/usr/bin/env python3
"""The service against LB-fast, side by side in one run.

    bench/fast-load.py <build-dir> [--rounds 3] [--no-pin]

LB-fast is bench/lower-bound-server-fast: one C thread doing the fused pipeline (opening its
database connection per call with the service's statements, storing, compressing with
libdeflate at level 6, Base64) on SQLite built from the amalgamation with the program's
options. Every call is a new connection (the client asks for "Connection: close"). Printed,
each with its goal:

- GetLicenseStats on one licence, 32 connections: the server's CPU per call (its own user and
  system time from /proc/<pid>/stat over the requests wrk counted), ours / LB-fast;
- GetLicenseStats, 1 connection: requests per second, ours / LB-fast;
- GetLicenses of 10,000 licences, the database file changed right before every read, one call
  after the other (1 connection): time per call, ours / LB-fast (goal <= 0.5: such a read is
  compressed in chunks on several cores), and the size of the transfer text;
- GetLicenses of 100,000 licences, the database file changed right before every read: time per
  call, ours / LB-fast, and the size of the transfer text, ours / LB-fast's (LB-fast's is one
  libdeflate level-6 stream, the form the service sent before);
- a burst of 100 simultaneous GetLicenses (10,000 licences, the file changed right before):
  peak resident memory above idle and the seconds until it is back within idle + 20 MiB. The
  web module pool serves at most 32 requests at once (the others are refused at once with 500
  "Maximum number of concurrent connections exceeded"), so 32 build their result together.

Measuring CPU per call steadily. Earlier harnesses ran wrk with two threads on this 2-core
machine: the client then took as much CPU as the server, a single-threaded server was not kept
busy and woke once per call (with the scheduler's and the network stack's cost of each wake
counted as its own), and how often that happened depended on what else ran. Here the servers
run on CPU 0 and wrk (one thread) on CPU 1 (--no-pin to switch that off), each server measured
in turn within the same round and the rounds repeated; the median of the rounds is the
figure, and each round's ratio is printed to show its spread. Loopback packets are processed
partly in the sender's context: the client's share of that work is not counted, the
server's share is, for both servers alike.

Figures are reported, never asserted. The load average is printed beside them.
"""
import argparse
import importlib.machinery
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
common = importlib.machinery.SourceFileLoader("http_load", os.path.join(HERE, "http-load.py")).load_module()

SMALL = 10000
LARGE = 100000

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from quarn_service import Service, cpu_seconds, demo_db, free_port, open_session, print_goals, status_kib, stop_process, wait_listening  # noqa: E402,E501


def pinned(cpu, command, pin):
    return ["taskset", "-c", str(cpu)] + command if pin and shutil.which("taskset") else command


class Server:
    """One server under test: its process, its base URL, the header wrk and calls send; service is
    the quarn_service.Service it runs as (None for LB-fast)."""

    def __init__(self, name, proc, base, session, db, service=None):
        self.name, self.proc, self.base, self.session, self.db = name, proc, base, session, db
        self.service = service

    def get(self, path):
        request = urllib.request.Request(self.base + path)
        request.add_header("Pragma", f"dssession={self.session}")
        request.add_header("Connection", "close")
        with urllib.request.urlopen(request, timeout=120) as reply:
            if reply.status != 200:
                sys.exit(f"fast-load: {self.name} {path} answered {reply.status}")
            return reply.read()

    def wrk(self, path, connections, duration, pin):
        cpu_before = cpu_seconds(self.proc.pid)
        cmd = pinned(1, ["wrk", "-t1", f"-c{connections}", f"-d{duration}", "--timeout", "30s",
                         "-H", f"Pragma: dssession={self.session}", "-H", "Connection: close",
                         "-s", os.path.join(HERE, "wrk-report.lua"), self.base + path], pin)
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        cpu = cpu_seconds(self.proc.pid) - cpu_before
        for line in reversed(out.splitlines()):
            if line.startswith("{"):
                report = json.loads(line)
                if report["non2xx"] or report["socket_errors"]:
                    print(f"  ({self.name}: {report['non2xx']} non-2xx, {report['socket_errors']} socket errors)")
                report["cpu_per_request"] = cpu / max(report["requests"], 1)
                return report
        sys.exit("fast-load: no report from wrk:\n" + out)

    def error_lines(self, most=3):
        """The first lines of the service's logs that tell of an error."""
        if self.service is None:
            return []
        logs = os.path.join(self.service.folder, "logs")
        errors = []
        for name in os.listdir(logs):
            with open(os.path.join(logs, name), errors="replace") as f:
                errors += [line for line in f if "rror" in line]
        return errors[:most]

    def stop(self):
        if self.service is not None:
            self.service.stop()
        else:
            stop_process(self.proc)


def start_ours(build, db, pin):
    service = Service(build, db, prefix="quarn-fast-load-")
    if pin and shutil.which("taskset"):
        # On CPU 0, every thread it has and starts.
        subprocess.run(["taskset", "-a", "-cp", "0", str(service.proc.pid)], check=True, stdout=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{service.port}/ds_manager/rest/TServerMethods1"
    session = open_session(f"{base}/GetProducts", "admin", service.password)
    return Server("ours", service.proc, base, session, db, service)


def start_lb(exe, db, pin):
    port = free_port()
    proc = subprocess.Popen(pinned(0, [exe, str(port), db], pin))
    wait_listening(port, proc)
    return Server("LB-fast", proc, f"http://127.0.0.1:{port}/ds_manager/rest/TServerMethods1", "none", db)


def transfer_text(body):
    """The transfer text of a GetLicenses reply (its one string member)."""
    result = json.loads(body)["result"][0]
    return next(iter(result.values()))


def fresh_reads(servers, calls):
    """{name: (median seconds per call, text length)} with the file changed before every read."""
    times = {s.name: [] for s in servers}
    length = {}
    for s in servers:  # warm up: code, page cache, the compressors
        common.touch_database(s.db, 0)
        length[s.name] = len(transfer_text(s.get("/GetLicenses")))
    for i in range(calls):
        for s in servers:
            common.touch_database(s.db, i + 1)
            start = time.perf_counter()
            s.get("/GetLicenses")
            times[s.name].append(time.perf_counter() - start)
    return {n: (statistics.median(t), length[n]) for n, t in times.items()}


def burst(server, count, settle_s):
    """Peak resident memory above idle during count simultaneous GetLicenses, and the seconds
    until the memory is back within idle + 20 MiB (None when not within settle_s)."""
    pid = server.proc.pid
    time.sleep(1)
    idle = status_kib(pid, 'VmRSS')
    common.touch_database(server.db, 0)
    barrier = threading.Barrier(count)
    ok, failed = [], []
    peak = [idle]
    done = threading.Event()

    def one():
        barrier.wait()
        try:
            server.get("/GetLicenses")
            ok.append(1)
        except urllib.error.HTTPError as e:
            failed.append(f"{e.code} {e.read()[:200]!r}")
        except Exception as e:
            failed.append(repr(e))

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], status_kib(pid, 'VmRSS'))
            time.sleep(0.02)

    sampler = threading.Thread(target=sample)
    sampler.start()
    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    ended = time.monotonic()
    back = None
    while time.monotonic() - ended < settle_s:
        if status_kib(pid, 'VmRSS') <= idle + 20 * 1024:
            back = time.monotonic() - ended
            break
        time.sleep(0.1)
    done.set()
    sampler.join()
    peak_kib = max(peak[0], status_kib(pid, 'VmHWM'))
    if failed:
        print(f"  burst: {len(failed)} calls failed, e.g. {failed[0]}")
    return idle, peak_kib, back, len(ok)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build", help="build folder holding QuarnhubManagerService and bench/lower-bound-server-fast")
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("QUARN_BENCH_ROUNDS", "3")))
    ap.add_argument("--duration", default=os.environ.get("QUARN_BENCH_FAST_DURATION", "4s"),
                    help="wrk duration per server and round (default 4s)")
    ap.add_argument("--fresh-calls", type=int, default=9, help="fresh GetLicenses calls per server")
    ap.add_argument("--small-fresh-calls", type=int, default=51,
                    help="fresh GetLicenses calls of 10,000 licences per server")
    ap.add_argument("--parts", default="burst,small,fresh-small,fresh", help="which parts to run (default all)")
    ap.add_argument("--no-pin", action="store_true", help="do not pin the servers and wrk to CPUs")
    args = ap.parse_args()
    pin = not args.no_pin and (os.cpu_count() or 1) >= 2
    build = os.path.abspath(args.build)
    program = os.path.join(build, "QuarnhubManagerService")
    lb_exe = os.path.join(build, "bench", "lower-bound-server-fast")
    for exe in (program, lb_exe):
        if not os.access(exe, os.X_OK):
            print(f"fast-load: {exe} is not built (configure with QUARN_SQLITE_AMALGAMATION): skipped")
            return
    if shutil.which("wrk") is None:
        sys.exit("fast-load: wrk is missing (scripts/install-deps installs it)")

    tmp = tempfile.mkdtemp(prefix="quarn-fast-load-")
    servers = []
    try:
        dbs = {}
        for who in ("ours", "lb"):
            for n in (SMALL, LARGE):
                dbs[who, n] = os.path.join(tmp, f"{who}-{n}.sdb")
                shutil.copyfile(demo_db(build, n), dbs[who, n])
        with sqlite3.connect(dbs["ours", SMALL]) as c:
            guid = c.execute("SELECT LicenseGUID FROM License ORDER BY rowid LIMIT 1").fetchone()[0]
        stats_path = f"/GetLicenseStats/%7B{guid[1:-1]}%7D"

        print(f"ours against LB-fast, a new connection per call, {args.rounds} rounds;"
              f" {'servers on CPU 0, wrk (1 thread) on CPU 1' if pin else 'not pinned'}")
        load = [os.getloadavg()[0]]

        parts = set(args.parts.split(","))
        goals = []
        if "burst" in parts:
            # First, on a service that has served nothing else yet.
            ours = start_ours(build, dbs["ours", SMALL], False)
            servers.append(ours)
            idle, peak, back, answered = burst(ours, 100, 10.0)
            if answered < 100:
                print("  the service's log: " + "".join(ours.error_lines()))
            ours.stop()
            servers.remove(ours)
            load.append(os.getloadavg()[0])
            print(f"burst of 100 GetLicenses ({answered} answered): idle {idle / 1024:.1f} MiB,"
                  f" peak {peak / 1024:.1f} MiB, back within idle + 20 MiB after"
                  f" {'%.1f s' % back if back is not None else 'more than 10 s'}; load {load[-1]:.2f}")
            goals += [("burst of 100 GetLicenses: peak above idle, MiB", (peak - idle) / 1024, "<=", 100.0),
                      ("burst: seconds until back within idle + 20 MiB", back if back is not None else float("inf"),
                       "<=", 10.0)]

        if "small" in parts:
            ours = start_ours(build, dbs["ours", SMALL], pin)
            lb = start_lb(lb_exe, dbs["lb", SMALL], pin)
            servers += [ours, lb]
            cpu_ratio, rps_ratio, cpu = [], [], {"ours": [], "LB-fast": []}
            rps = {"ours": [], "LB-fast": []}
            for s in (ours, lb):  # warm up
                s.wrk(stats_path, 4, "1s", pin)
            for r in range(args.rounds):
                order = (ours, lb) if r % 2 == 0 else (lb, ours)
                c32, r1 = {}, {}
                for s in order:
                    c32[s.name] = s.wrk(stats_path, 32, args.duration, pin)["cpu_per_request"]
                    cpu[s.name].append(c32[s.name])
                for s in order:
                    r1[s.name] = s.wrk(stats_path, 1, args.duration, pin)["rps"]
                    rps[s.name].append(r1[s.name])
                cpu_ratio.append(c32["ours"] / c32["LB-fast"])
                rps_ratio.append(r1["ours"] / r1["LB-fast"])
                load.append(os.getloadavg()[0])
                print(f"  round {r + 1}: GetLicenseStats 32 conns CPU ms/call ours {c32['ours'] * 1000:.3f}"
                      f" LB-fast {c32['LB-fast'] * 1000:.3f} (ratio {cpu_ratio[-1]:.2f});"
                      f" 1 conn req/s ours {r1['ours']:.0f} LB-fast {r1['LB-fast']:.0f} (ratio {rps_ratio[-1]:.2f});"
                      f" load {load[-1]:.2f}")
            for s in (ours, lb):
                s.stop()
                servers.remove(s)
            med = statistics.median
            print(f"GetLicenseStats, 32 connections: CPU per call ours {med(cpu['ours']) * 1000:.3f} ms,"
                  f" LB-fast {med(cpu['LB-fast']) * 1000:.3f} ms (medians)")
            print(f"GetLicenseStats, 1 connection: ours {med(rps['ours']):.0f} req/s,"
                  f" LB-fast {med(rps['LB-fast']):.0f} req/s (medians)")
            goals += [("GetLicenseStats 32 conns: CPU per call ours / LB-fast (median of rounds)", med(cpu_ratio),
                       "<=", 1.0),
                      ("GetLicenseStats 1 conn: req/s ours / LB-fast (median of rounds)", med(rps_ratio), ">=", 0.9)]

        if "fresh-small" in parts:
            # One connection, calls one after the other; not pinned: the service may use every core.
            ours = start_ours(build, dbs["ours", SMALL], False)
            lb = start_lb(lb_exe, dbs["lb", SMALL], False)
            servers += [ours, lb]
            fresh = fresh_reads([ours, lb], args.small_fresh_calls)
            for s in (ours, lb):
                s.stop()
                servers.remove(s)
            load.append(os.getloadavg()[0])
            print(f"GetLicenses, {SMALL} licences, file changed before every read, 1 connection: ours"
                  f" {fresh['ours'][0] * 1000:.2f} ms, LB-fast {fresh['LB-fast'][0] * 1000:.2f} ms (medians);"
                  f" transfer text ours {fresh['ours'][1]} chars, LB-fast {fresh['LB-fast'][1]} chars;"
                  f" load {load[-1]:.2f}")
            goals += [("GetLicenses 10,000 fresh, 1 conn: time ours / LB-fast", fresh["ours"][0] / fresh["LB-fast"][0],
                       "<=", 0.5),
                      ("GetLicenses 10,000: transfer text size ours / one level-6 stream",
                       fresh["ours"][1] / fresh["LB-fast"][1], "<=", 1.1)]

        if "fresh" in parts:
            # Not pinned: the service may use every core.
            ours = start_ours(build, dbs["ours", LARGE], False)
            lb = start_lb(lb_exe, dbs["lb", LARGE], False)
            servers += [ours, lb]
            fresh = fresh_reads([ours, lb], args.fresh_calls)
            load.append(os.getloadavg()[0])
            print(f"GetLicenses, {LARGE} licences, file changed before every read: ours"
                  f" {fresh['ours'][0] * 1000:.1f} ms, LB-fast {fresh['LB-fast'][0] * 1000:.1f} ms (medians);"
                  f" transfer text ours {fresh['ours'][1]} chars, LB-fast {fresh['LB-fast'][1]} chars;"
                  f" load {load[-1]:.2f}")
            goals += [("GetLicenses 100,000 fresh: time ours / LB-fast", fresh["ours"][0] / fresh["LB-fast"][0],
                       "<=", 0.6),
                      ("GetLicenses 100,000: transfer text size ours / one level-6 stream",
                       fresh["ours"][1] / fresh["LB-fast"][1], "<=", 1.1)]
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"load average (1 min) over the run: {' '.join('%.2f' % x for x in load)} on {os.cpu_count()} CPUs")
    print_goals("ratios", goals)


if __name__ == "__main__":
    main()
