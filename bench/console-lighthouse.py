#!/usr/bin/python3
"""Lighthouse's performance score of the browser console's licences list at 10,000 licences,
after a login, with Lighthouse's default settings (a phone, simulated throttling): Lighthouse
from npm as bench/package-lock.json pins it (npm ci into <build>/bench-npm, install scripts
not run, so nothing downloads a browser), run with Debian's chromium against the real service
on a loopback port. The session is made beforehand by one login request and put into the
tab's sessionStorage before the page's scripts run (bench/lighthouse-console.mjs). Prints the
median score of a few runs against the goal, its metrics and what Lighthouse says costs most;
figures are reported, never asserted.

Usage: console-lighthouse.py <build dir>"""
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "console"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import console_service as cs  # noqa: E402
import npm_tree  # noqa: E402

RUNS = int(os.environ.get("QUARN_BENCH_LIGHTHOUSE_RUNS", "3"))
LICENCES = 10000
GOAL = 90
METRICS = ("first-contentful-paint", "largest-contentful-paint", "total-blocking-time", "cumulative-layout-shift",
           "speed-index")


def session_of(service):
    """A session of the console's user, made as the console's login makes it."""
    request = urllib.request.Request(service.url + "rest/DSAdmin/GetPlatformName")
    request.add_header("Authorization", service.auth)
    with urllib.request.urlopen(request, timeout=60) as reply:
        return re.search(r"dssession=([^,;\s]+)", reply.headers.get("Pragma", "")).group(1)


def run(modules, url, session, folder, n):
    output = os.path.join(folder, f"lighthouse-{n}.json")
    env = dict(os.environ, CHROME_PATH="/usr/bin/chromium")
    subprocess.run(["node", os.path.join(ROOT, "bench", "lighthouse-console.mjs"), modules, url, session, cs.USER, output],
                   check=True, env=env, timeout=240)
    with open(output, encoding="utf-8") as f:
        return json.load(f)


def measure(build, modules, licences):
    data = os.path.join(build, "bench-data")
    os.makedirs(data, exist_ok=True)
    database = os.path.join(data, f"console-{licences}.sdb")
    if not os.path.exists(database):
        cs.make_demo_db(ROOT, database, licences, stats=3)
    service = cs.Service(build, database)
    reports = []
    try:
        session = session_of(service)
        with tempfile.TemporaryDirectory(prefix="quarn-lighthouse-") as folder:
            for n in range(RUNS):
                reports.append(run(modules, service.url + "console/#/licences", session, folder, n))
    finally:
        service.stop()
    for r in reports:
        if r.get("runtimeError"):
            print(f"  Lighthouse: {r['runtimeError']}", file=sys.stderr)
    scores = [round(r["categories"]["performance"]["score"] * 100) for r in reports]
    return statistics.median(scores), scores, sorted(reports, key=lambda r: r["categories"]["performance"]["score"])[len(reports) // 2]


def report(licences, score, scores, median_report, goal):
    audits = median_report["audits"]
    verdict = f"ratio {goal / max(score, 1):.2f}  [<= 1 for >= {goal}]  {'met' if score >= goal else 'NOT met'}" if goal else ""
    print(f"  {licences:>6} licences: performance score {score:>4.0f}  {verdict}  (runs: {', '.join(map(str, scores))})")
    for name in METRICS:
        a = audits.get(name)
        if a:
            print(f"    {a['title']:<28}{a.get('displayValue', ''):>10}  score {a.get('score')}")
    costs = [a for a in audits.values() if a.get("details", {}).get("type") == "opportunity"
             and (a["details"].get("overallSavingsMs") or 0) > 0]
    for a in sorted(costs, key=lambda a: -a["details"]["overallSavingsMs"])[:5]:
        print(f"    could save {a['details']['overallSavingsMs']:>6.0f} ms: {a['title']}")
    requests = audits.get("network-requests", {}).get("details", {}).get("items", [])
    data = [r for r in requests if "/rest/" in r.get("url", "")]
    own = [r for r in requests if "/console/" in r.get("url", "")]
    print(f"    transferred: the page's own files {sum(r.get('transferSize', 0) for r in own)} bytes in {len(own)} requests,"
          f" the data {sum(r.get('transferSize', 0) for r in data)} bytes in {len(data)} requests")


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    modules = npm_tree.installed(os.path.join(ROOT, "bench"), os.path.join(build, "bench-npm"))
    # The goal's list, and the same page with next to no data: what the page itself costs.
    results = [(n, *measure(build, modules, n)) for n in (LICENCES, 100)]
    version = results[0][3]["lighthouseVersion"]
    print(f"Lighthouse {version} on the licences list after login, default settings (a phone, simulated throttling);"
          f" median of {RUNS} runs, load average {os.getloadavg()[0]:.2f}")
    for licences, score, scores, median_report in results:
        report(licences, score, scores, median_report, GOAL if licences == LICENCES else None)


if __name__ == "__main__":
    main()
