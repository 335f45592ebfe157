#!/usr/bin/python3
"""The service on an untrusted network, measured from outside on loopback: 100 connections
without credentials, each announcing and sending a 200 MiB body, against the service's resident
memory (idle, and its peak while they send), and an authenticated call made meanwhile. Each
connection stops sending when the service has answered and closed it, and after 200 MiB at
most, so the run is bounded. Figures against the goals are printed, never asserted.

Usage: untrusted-load.py <build dir>"""
import base64
import os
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


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    db = quarn_service.demo_db(build, 200)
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
        ])
    finally:
        service.stop()


if __name__ == "__main__":
    main()
