#!/usr/bin/env python3
"""quarnctl's bulk work against the real service on loopback, in one run.

    bench/quarnctl-load.py <build-dir> [--rounds 3]

- apply 10,000 updated licences (one column set per licence, keyed by LicenseGUID) against a
  table of 10,000 licences and against one of 100,000: the time end to end (the run of quarnctl,
  reading the rows, planning, sending, the service applying) and quarnctl's own CPU time;
- apply 100,000 updated licences against the table of 100,000;
- `quarnctl get licenses --format json` of the 100,000 licences into a file.

quarnctl's CPU should grow with rows + changes: its CPU per (rows read + changes) of the large
cases over that of the small one is printed with the absolute goals. Each case is run --rounds
times (each round alternates the value set, so every update changes its row); the medians are
the figures. Figures are reported, never asserted. The load average is printed beside them.
"""
import argparse
import json
import os
import resource
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import quarn_service  # noqa: E402
from quarn_service import demo_db, print_goals  # noqa: E402

SMALL = 10000
LARGE = 100000


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_quarnctl(quarnctl, service, args, stdout=subprocess.DEVNULL):
    """(wall seconds, quarnctl's CPU seconds) of one run, which must succeed."""
    command = [quarnctl, "--url", service.url, "--password-file", service.password_file, "--timeout", "600"] + args
    cpu = children_cpu()
    start = time.perf_counter()
    done = subprocess.run(command, stdout=stdout, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"quarnctl-load: {' '.join(args)} failed ({done.returncode}): {done.stderr.decode()[:500]}")
    return wall, children_cpu() - cpu


def change_set(guids, round_):
    """Every licence of guids updated: Seats to a value that differs from round to round."""
    updates = [{"key": {"LicenseGUID": g}, "set": {"Seats": 1000 + (i + round_) % 7 + round_ * 10}}
               for i, g in enumerate(guids)]
    return {"License": {"update": updates}}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build", help="build folder holding QuarnhubManagerService and quarnctl")
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("QUARN_BENCH_ROUNDS", "3")))
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    quarnctl = os.path.join(build, "quarnctl")
    for exe in (os.path.join(build, quarn_service.PROGRAM), quarnctl):
        if not os.access(exe, os.X_OK):
            print(f"quarnctl-load: {exe} is not built: skipped")
            return

    tmp = tempfile.mkdtemp(prefix="quarn-quarnctl-load-")
    services = []
    load = [os.getloadavg()[0]]
    try:
        dbs, guids = {}, {}
        for n in (SMALL, LARGE):
            dbs[n] = os.path.join(tmp, f"licences-{n}.sdb")
            shutil.copyfile(demo_db(build, n), dbs[n])
            with sqlite3.connect(dbs[n]) as c:
                guids[n] = [row[0] for row in c.execute("SELECT LicenseGUID FROM License ORDER BY rowid")]
        small = quarn_service.Service(build, dbs[SMALL], prefix="quarn-quarnctl-small-")
        services.append(small)
        large = quarn_service.Service(build, dbs[LARGE], prefix="quarn-quarnctl-large-")
        services.append(large)

        cases = [  # name, service, rows in the table, changes
            ("apply 10,000 updates, table of 10,000", small, SMALL, SMALL),
            ("apply 10,000 updates, table of 100,000", large, LARGE, SMALL),
            ("apply 100,000 updates, table of 100,000", large, LARGE, LARGE),
        ]
        files = {}
        for name, service, rows, changes in cases:
            for r in range(args.rounds):
                path = os.path.join(tmp, f"changes-{rows}-{changes}-{r}.json")
                with open(path, "w") as f:
                    json.dump(change_set(guids[rows][:changes], r), f)
                files[name, r] = path
        figures = {name: ([], []) for name, *_ in cases}
        gets = ([], [])
        out_path = os.path.join(tmp, "licences.json")
        run_quarnctl(quarnctl, small, ["get", "licenses", "--format", "json"])  # warm up
        for r in range(args.rounds):
            for name, service, rows, changes in cases:
                wall, cpu = run_quarnctl(quarnctl, service, ["apply", files[name, r]])
                figures[name][0].append(wall)
                figures[name][1].append(cpu)
            with open(out_path, "wb") as out:
                wall, cpu = run_quarnctl(quarnctl, large, ["--format", "json", "get", "licenses"], stdout=out)
            gets[0].append(wall)
            gets[1].append(cpu)
            load.append(os.getloadavg()[0])
            print(f"  round {r + 1}: " + "; ".join(f"{name} {figures[name][0][-1]:.2f} s (quarnctl CPU"
                                                    f" {figures[name][1][-1]:.2f} s)" for name, *_ in cases)
                  + f"; get 100,000 as JSON {gets[0][-1]:.2f} s; load {load[-1]:.2f}")
        with open(out_path) as f:
            got = len(json.load(f))
        if got != LARGE:
            sys.exit(f"quarnctl-load: get licenses printed {got} rows, not {LARGE}")

        med = statistics.median
        per_item = {}
        for name, service, rows, changes in cases:
            wall, cpu = med(figures[name][0]), med(figures[name][1])
            per_item[name] = cpu / (rows + changes)
            print(f"{name}: {wall:.2f} s end to end, quarnctl CPU {cpu:.2f} s"
                  f" ({per_item[name] * 1e6:.2f} us per row read + change) (medians)")
        print(f"get licenses of {LARGE} as JSON: {med(gets[0]):.2f} s, quarnctl CPU {med(gets[1]):.2f} s (medians)")
        base = per_item[cases[0][0]]
        goals = [
            ("apply 10,000 updates, table of 100,000: seconds end to end", med(figures[cases[1][0]][0]), "<=", 1.5),
            ("apply 100,000 updates, table of 100,000: seconds end to end", med(figures[cases[2][0]][0]), "<=", 10.0),
            ("get 100,000 licences as JSON: seconds end to end", med(gets[0]), "<=", 1.0),
            ("quarnctl CPU per row + change, 10,000 updates on 100,000 / on 10,000", per_item[cases[1][0]] / base,
             "<=", 1.5),
            ("quarnctl CPU per row + change, 100,000 updates on 100,000 / 10,000 on 10,000",
             per_item[cases[2][0]] / base, "<=", 1.5),
        ]
    finally:
        for s in services:
            s.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"load average (1 min) over the run: {' '.join('%.2f' % x for x in load)} on {os.cpu_count()} CPUs")
    print_goals("ratios", goals)


if __name__ == "__main__":
    main()
