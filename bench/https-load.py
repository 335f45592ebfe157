#!/usr/bin/env python3
"""HTTPS benchmark of QuarnhubManagerService on loopback, against plain HTTP and against nginx.

    bench/https-load.py <build-dir> [--seconds 5]

Starts the service with plain HTTP and HTTPS side by side (a self-signed P-256 certificate made
with openssl in a temporary folder) on the demo database of 10,000 licences, and Debian's nginx
on loopback with its own configuration in that folder, terminating TLS with the same
certificate in front of the service's plain port. The load client (bench/tls-load) opens a new
connection per call, either with a full handshake every time or resuming its thread's last
session (TLS 1.3 tickets), or keeps its connections (HTTP/1.1 keep-alive, a new one resumed
when the service closes one after KeepAliveRequests), and runs, in one go:
- GetLicenseStats at 1 and 32 connections: plain HTTP; our HTTPS full, resumed and kept; nginx
  in front, full and resumed;
- GetLicenses (10,000 licences) at 1 connection: plain HTTP against our HTTPS, resumed (and
  nginx in front, resumed, for comparison).
Prints the figures and the ratios against the goals (HTTPS >= 0.6 x plain; ours >= 1.0 x
nginx-fronted; GetLicenses over HTTPS >= 0.8 x plain; GetLicenseStats over kept HTTPS
connections >= 0.8 x plain HTTP, which closes after every reply as the original protocol has it). Figures are reported, never asserted;
but a "resumed" row whose handshakes did not resume (fewer than 90 % of them) is marked so and
the script ends with exit status 1 after printing everything, since its figures would measure
full handshakes under the wrong name.

    bench/https-load.py <build-dir> --hold

starts the same service and nginx, prints their ports and a session, and waits for Ctrl-C
(for profiling the service under bench/tls-load by hand).
"""
import argparse
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
LICENCES = 10000

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from quarn_service import Service, demo_db, free_port, open_session, stop_process, wait_listening  # noqa: E402


NGINX_CONF = """
daemon off;
master_process on;
worker_processes auto;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log error;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    client_body_temp_path {tmp}/nginx-body;
    proxy_temp_path {tmp}/nginx-proxy;
    fastcgi_temp_path {tmp}/nginx-fastcgi;
    uwsgi_temp_path {tmp}/nginx-uwsgi;
    scgi_temp_path {tmp}/nginx-scgi;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache shared:bench:10m;
    ssl_session_tickets on;
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        location / {{
            proxy_pass http://127.0.0.1:{upstream};
            proxy_http_version 1.1;
            proxy_set_header Connection close;
            proxy_buffers 16 64k;
        }}
    }}
}}
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build", help="build folder holding QuarnhubManagerService and bench/tls-load")
    ap.add_argument("--seconds", type=float, default=float(os.environ.get("QUARN_BENCH_TLS_SECONDS", "5")),
                    help="seconds per run (default 5)")
    ap.add_argument("--hold", action="store_true", help="start the services, print their ports and wait for Ctrl-C")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    program = os.path.join(build, "QuarnhubManagerService")
    load = os.path.join(build, "bench", "tls-load")
    for exe in (program, load):
        if not os.access(exe, os.X_OK):
            sys.exit(f"https-load: {exe} is not built")
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.access("/usr/sbin/nginx", os.X_OK) else None)

    tmp = tempfile.mkdtemp(prefix="quarn-https-load-")
    runner = service = front = None
    try:
        cached = demo_db(build, LICENCES)
        db = os.path.join(tmp, "bench.sdb")
        shutil.copyfile(cached, db)
        with sqlite3.connect(db) as c:
            guid = c.execute("SELECT LicenseGUID FROM License ORDER BY rowid LIMIT 1").fetchone()[0]

        cert, key = os.path.join(tmp, "server.crt"), os.path.join(tmp, "server.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-days", "30", "-subj", "/CN=localhost", "-addext",
                        "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        os.chmod(key, 0o600)

        https_port = free_port()
        runner = Service(build, db, prefix="quarn-https-load-",
                         extra_settings=f"HttpsPort={https_port}\nCertificateFile={cert}\nPrivateKeyFile={key}\n")
        service, port, password = runner.proc, runner.port, runner.password
        wait_listening(https_port, service, "the service's HTTPS")

        nginx_port = None
        if nginx:
            nginx_port = free_port()
            conf = os.path.join(tmp, "nginx.conf")
            with open(conf, "w") as f:
                f.write(NGINX_CONF.format(tmp=tmp, port=nginx_port, cert=cert, key=key, upstream=port))
            front = subprocess.Popen([nginx, "-p", tmp, "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            wait_listening(nginx_port, front, "nginx")

        base = "/ds_manager/rest/TServerMethods1"
        session = open_session(f"http://127.0.0.1:{port}{base}/GetProducts", "admin", password)
        stats = f"{base}/GetLicenseStats/%7B{guid[1:-1]}%7D"
        licences = f"{base}/GetLicenses"
        if args.hold:
            print(f"service pid {service.pid}: plain HTTP on {port}, HTTPS on {https_port}, "
                  f"nginx in front on {nginx_port}; session {session}")
            print(f"  {load} --port {https_port} --mode resume --connections 1 --seconds 5 --path {stats} "
                  f"--header 'Pragma: dssession={session}'")
            print(f"  GetLicenses: --path {licences}")
            print("Ctrl-C (or SIGTERM to this script) stops them", flush=True)

            def interrupted(signum, frame):
                raise KeyboardInterrupt

            signal.signal(signal.SIGTERM, interrupted)
            signal.signal(signal.SIGINT, interrupted)
            try:
                while service.poll() is None:
                    time.sleep(1)
            except KeyboardInterrupt:
                pass
            return

        def run(target_port, mode, connections, path, seconds):
            out = subprocess.run([load, "--port", str(target_port), "--mode", mode, "--connections", str(connections),
                                  "--seconds", str(seconds), "--path", path, "--header",
                                  f"Pragma: dssession={session}"], check=True, capture_output=True, text=True).stdout
            return json.loads(out.strip().splitlines()[-1])

        # The server side's CPU: the service's, and for the nginx rows nginx's workers' as well.
        tick = os.sysconf("SC_CLK_TCK")

        def cpu_seconds(pids):
            total = 0
            for pid in pids:
                try:
                    with open(f"/proc/{pid}/stat") as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                    total += int(fields[11]) + int(fields[12])
                except (OSError, IndexError, ValueError):
                    pass
            return total / tick

        def nginx_workers():
            try:
                with open(f"/proc/{front.pid}/task/{front.pid}/children") as f:
                    return [int(p) for p in f.read().split()]
            except (OSError, AttributeError):
                return []

        groups = []
        for conns in (1, 32):
            group = [("GetLicenseStats", conns, "plain HTTP", port, "plain", stats),
                     ("GetLicenseStats", conns, "HTTPS full", https_port, "full", stats),
                     ("GetLicenseStats", conns, "HTTPS resumed", https_port, "resume", stats),
                     ("GetLicenseStats", conns, "HTTPS kept", https_port, "keep", stats)]
            if nginx_port:
                group += [("GetLicenseStats", conns, "nginx full", nginx_port, "full", stats),
                          ("GetLicenseStats", conns, "nginx resumed", nginx_port, "resume", stats)]
            groups.append(group)
        group = [("GetLicenses", 1, "plain HTTP", port, "plain", licences),
                 ("GetLicenses", 1, "HTTPS resumed", https_port, "resume", licences)]
        if nginx_port:
            group.append(("GetLicenses", 1, "nginx resumed", nginx_port, "resume", licences))
        groups.append(group)

        # The rows compared with each other run in turns, in slices of about a second, so that
        # a change in the machine's load falls on all of them alike.
        rounds = max(1, round(args.seconds))
        load_before = os.getloadavg()[0]
        print(f"HTTPS load on loopback, {LICENCES} licences, {args.seconds:g} s per row in {rounds} turns, "
              "a new connection per call (kept rows: keep-alive)")
        print(f"{'call':<16}{'conns':>6}  {'transport':<15}{'req/s':>10}{'p50 ms':>9}{'p99 ms':>9}{'resumed/hs':>13}"
              f"{'errors':>8}{'server CPU ms/call':>20}")
        results = {}
        not_resumed = []
        for group in groups:
            totals = {row: {"requests": 0, "seconds": 0.0, "handshakes": 0, "resumed": 0, "errors": 0, "cpu": 0.0,
                            "p50": [], "p99": []} for row in group}
            for _ in range(rounds):
                for row in group:
                    call, conns, label, target, mode, path = row
                    pids = [service.pid] + (nginx_workers() if label.startswith("nginx") else [])
                    before_cpu, before = cpu_seconds(pids), time.monotonic()
                    r = run(target, mode, conns, path, args.seconds / rounds)
                    t = totals[row]
                    t["cpu"] += cpu_seconds(pids) - before_cpu
                    t["requests"] += r["requests"]
                    # The client's own time under load (without its start-up).
                    t["seconds"] += r["requests"] / r["rps"] if r["rps"] > 0 else time.monotonic() - before
                    for key in ("handshakes", "resumed"):
                        t[key] += r[key]
                    t["errors"] += r["errors"] + r["non200"]
                    t["p50"].append(r["p50_ms"])
                    t["p99"].append(r["p99_ms"])
            for row in group:
                call, conns, label, target, mode, path = row
                t = totals[row]
                rps = t["requests"] / max(t["seconds"], 1e-9)
                cpu_ms = 1000 * t["cpu"] / max(t["requests"], 1)
                results[(call, conns, label)] = {"rps": rps, "cpu_ms": cpu_ms}
                resumed = "" if mode == "plain" else f"{t['resumed']}/{t['handshakes']}"
                print(f"{call:<16}{conns:>6}  {label:<15}{rps:>10.1f}{sorted(t['p50'])[len(t['p50']) // 2]:>9.2f}"
                      f"{max(t['p99']):>9.2f}{resumed:>13}{t['errors']:>8}{cpu_ms:>20.3f}", flush=True)
                # The first call of each thread is a full handshake; all later ones must resume.
                if mode == "resume" and t["resumed"] < 0.9 * t["handshakes"]:
                    print(f"  FAILED: {t['handshakes'] - t['resumed']} of {t['handshakes']} handshakes of this "
                          "\"resumed\" row did not resume: its figures are not those of resumed sessions")
                    not_resumed.append(f"{call} {conns} conn(s) {label}")
    finally:
        stop_process(front)
        if runner is not None:
            runner.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"load average (1 min) before / after: {load_before:.2f} / {os.getloadavg()[0]:.2f} on {os.cpu_count()} CPUs"
          " (the machine may be shared: ratios are of one run)")
    goals = []
    for conns in (1, 32):
        plain = results[("GetLicenseStats", conns, "plain HTTP")]["rps"]
        for kind in ("full", "resumed"):
            ours = results[("GetLicenseStats", conns, f"HTTPS {kind}")]["rps"]
            goals.append((f"GetLicenseStats {conns} conn(s), HTTPS {kind} / plain HTTP", ours / plain, 0.6))
            front_r = results.get(("GetLicenseStats", conns, f"nginx {kind}"))
            if front_r:
                goals.append((f"GetLicenseStats {conns} conn(s), HTTPS {kind}: ours / nginx in front", ours /
                              max(front_r["rps"], 1e-9), 1.0))
    for conns in (1, 32):
        plain = results[("GetLicenseStats", conns, "plain HTTP")]["rps"]
        kept = results[("GetLicenseStats", conns, "HTTPS kept")]["rps"]
        goals.append((f"GetLicenseStats {conns} conn(s), HTTPS kept connections / plain HTTP", kept / plain, 0.8))
    cpu_lines = []
    for (call, conns, label), r in results.items():
        if label != "plain HTTP":
            plain_r = results[(call, conns, "plain HTTP")]
            cpu_lines.append(f"  {call} {conns} conn(s), {label}: {r['cpu_ms'] - plain_r['cpu_ms']:+.3f} ms")
    goals.append(("GetLicenses 10,000 licences, 1 conn, HTTPS resumed / plain HTTP",
                  results[("GetLicenses", 1, "HTTPS resumed")]["rps"] / results[("GetLicenses", 1, "plain HTTP")]["rps"],
                  0.8))
    if not nginx:
        print("nginx is missing (scripts/install-deps installs nginx-light): no comparison with nginx")
    print("server CPU per call beyond plain HTTP's (load-independent; nginx rows: nginx and the service):")
    for line in cpu_lines:
        print(line)
    print("ratios (goal in brackets):")
    for text, value, goal in goals:
        print(f"  {text} = {value:.2f}  [>= {goal}]  {'met' if value >= goal else 'NOT met'}")
    if not_resumed:
        sys.exit("https-load: FAILED: sessions were not resumed in " + "; ".join(not_resumed))


if __name__ == "__main__":
    main()
