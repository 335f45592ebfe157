#!/usr/bin/python3
"""The service on an untrusted network, measured from outside on loopback:
- 100 connections without credentials, each announcing and sending a 200 MiB body, against the
  service's resident memory (idle, and its peak while they send), and an authenticated call
  made meanwhile. Each connection stops sending when the service has answered and closed it,
  and after 200 MiB at most, so the run is bounded.
- 1,100 stalled TLS handshakes (connections that send nothing) from one address, against the
  service started under a descriptor limit of 1024 (soft and hard), while another address makes
  calls on both ports: how many of those are served, how many of the stalled ones the service
  closed at once, and how long the calls took.
Figures against the goals are printed, never asserted.

Usage: untrusted-load.py <build dir>"""
import base64
import os
import resource
import shutil
import ssl
import subprocess
import tempfile
import socket
import sys
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import quarn_service  # noqa: E402

CONNECTIONS = int(os.environ.get("QUARN_BENCH_UNTRUSTED_CONNECTIONS", "100"))
BODY = 200 * 1024 * 1024
PIECE = b"x" * (256 * 1024)


def flood(port, sent, index):
    """One caller without credentials sending its body until the service closes on it."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall((f"POST /ds_manager/rest/TServerMethods1/GetSettings HTTP/1.1\r\nHost: x\r\n"
                   f"Content-Length: {BODY}\r\n\r\n").encode())
        s.settimeout(5)
        while sent[index] < BODY:
            s.sendall(PIECE)
            sent[index] += len(PIECE)
    except OSError:
        pass  # answered and closed: the service stopped reading
    finally:
        s.close()


STALLED = int(os.environ.get("QUARN_BENCH_STALLED_HANDSHAKES", "1100"))
CALLS = 20


def stalled_handshakes(build, db):
    folder = tempfile.mkdtemp(prefix="quarn-untrusted-")
    cert, key = os.path.join(folder, "server.crt"), os.path.join(folder, "server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-keyout", key, "-out", cert], check=True,
                   capture_output=True)
    os.chmod(key, 0o600)
    https = quarn_service.free_port()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    # The service under a limit of 1024, soft and hard, from its first instruction: its own
    # raise to the hard limit finds nothing to raise.
    service = quarn_service.Service(build, db, admin=True, extra_settings=f"HttpsPort={https}\n"
                                    f"CertificateFile={cert}\nPrivateKeyFile={key}\n",
                                    wrapper=["prlimit", "--nofile=1024:1024"])
    try:
        quarn_service.wait_listening(https, service.proc)
        stalled = []
        t0 = time.monotonic()
        for _ in range(STALLED):
            try:
                stalled.append(socket.create_connection(("127.0.0.1", https), timeout=5,
                                                        source_address=("127.0.0.9", 0)))
            except OSError:
                break
        opened = time.monotonic() - t0
        time.sleep(1.5)  # past the deferred accept: the service has seen them all
        closed = 0
        for s in stalled:
            s.setblocking(False)
            try:
                if s.recv(1) == b"":
                    closed += 1
            except BlockingIOError:
                pass
            except OSError:
                closed += 1
        context = ssl.create_default_context(cafile=cert)
        served, times = 0, []
        for i in range(CALLS):
            port, scheme = (https, "https") if i % 2 else (service.port, "http")
            t = time.monotonic()
            try:
                request = urllib.request.Request(f"{scheme}://localhost:{port}/ds_manager/rest/TServerMethods1/"
                                                 "GetSettings", headers={"Authorization": service.auth})
                with urllib.request.urlopen(request, timeout=20, context=context if scheme == "https" else None) as r:
                    served += r.status == 200
            except OSError:
                pass
            times.append(time.monotonic() - t)
        metrics = urllib.request.urlopen(f"http://127.0.0.1:{service.admin}/metrics").read().decode()
        refused = sum(float(line.split()[-1]) for line in metrics.splitlines()
                      if line.startswith("quarnhub_connections_refused_total"))
        for s in stalled:
            s.close()
        print(f"{len(stalled)} stalled TLS handshakes from 127.0.0.9 opened in {opened:.2f} s under a descriptor "
              f"limit of 1024: {closed} closed by the service at once ({refused:.0f} counted as refused)")
        print(f"  calls from another address meanwhile (plain and HTTPS): {served} of {CALLS} served, "
              f"slowest {max(times) * 1000:.1f} ms")
        return served
    finally:
        service.stop()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        shutil.rmtree(folder, ignore_errors=True)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    db = quarn_service.demo_db(build, 200)
    stalled_served = stalled_handshakes(build, db)
    service = quarn_service.Service(build, db)
    try:
        auth = {"Authorization": service.auth}
        urllib.request.urlopen(urllib.request.Request(service.rest + "GetSettings", headers=auth)).read()
        time.sleep(1.5)  # the idle hook gives the heap's free pages back
        idle = quarn_service.status_kib(service.proc.pid, "VmRSS") / 1024
        sent = [0] * CONNECTIONS
        threads = [threading.Thread(target=flood, args=(service.port, sent, i)) for i in range(CONNECTIONS)]
        start = time.monotonic()
        for t in threads:
            t.start()
        peak = idle
        served = None
        while any(t.is_alive() for t in threads):
            peak = max(peak, quarn_service.status_kib(service.proc.pid, "VmRSS") / 1024)
            if served is None:
                t0 = time.monotonic()
                with urllib.request.urlopen(urllib.request.Request(service.rest + "GetSettings", headers=auth),
                                            timeout=30) as r:
                    served = (r.status, time.monotonic() - t0)
            time.sleep(0.01)
        elapsed = time.monotonic() - start
        print(f"{CONNECTIONS} connections without credentials, {BODY // (1024 * 1024)} MiB announced each: "
              f"{sum(sent) / (1024 * 1024):.1f} MiB sent before the service closed them, in {elapsed:.2f} s")
        print(f"  resident memory: idle {idle:.1f} MiB, peak {peak:.1f} MiB (sampled every 10 ms)")
        print(f"  authenticated call meanwhile: status {served[0]} in {served[1] * 1000:.1f} ms")
        quarn_service.print_goals("Untrusted bodies", [
            ("peak RSS over idle, MiB", peak - idle, "<=", 64),
            ("authenticated call served (1 = yes)", 1.0 if served and served[0] == 200 else 0.0, ">=", 1),
            ("calls served beside 1,100 stalled handshakes, of 20", float(stalled_served), ">=", CALLS),
        ])
    finally:
        service.stop()


if __name__ == "__main__":
    main()
