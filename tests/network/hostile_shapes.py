#!/usr/bin/python3
"""Hostile shapes of requests against the real service on loopback, as a caller on an untrusted
network would send them: large bodies without credentials (with and without "Expect"), a tunnel
whose first message is refused, the bound of all bodies in flight. Each shape is one row of a
table: what is sent, what must come back, and how much of the body the service may make the
client send before it answers.

Usage: hostile_shapes.py <build dir>"""
import base64
import select
import json
import os
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import quarn_service  # noqa: E402

BUILD_DIR = sys.argv.pop(1) if len(sys.argv) > 1 else "build"
PASSWORD = "Pa55:word"
MIB = 1024 * 1024


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def frame(message):
    data = json.dumps(message).encode()
    return struct.pack(">I", len(data)) + data


def connect_message(password):
    return frame({"connect": {"DSAuthenticationUser": "admin", "DSAuthenticationPassword": password}})


class Reply:
    def __init__(self, raw, sent):
        self.raw = raw
        self.sent = sent  # body bytes the client had sent when the answer was complete
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status_line = lines[0]
        self.status = int(lines[0].split()[1]) if len(lines[0].split()) > 1 else 0
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.setdefault(name.strip().lower(), value.strip())


def exchange(port, method, target, headers, body=b"", declared=None, expect=False, source="127.0.0.1",
             piece=16 * 1024, deadline=20.0):
    """Sends the head, then the body piece by piece while watching for the answer; returns the
    answer (the first one after any "100 Continue") once the service has closed or sent it
    whole. declared: the Content-Length to announce (default the body's length; "chunked" for a
    chunked body)."""
    fields = [f"{method} {target} HTTP/1.1", f"Host: 127.0.0.1:{port}"]
    chunked = declared == "chunked"
    if chunked:
        fields.append("Transfer-Encoding: chunked")
    elif body or declared is not None:
        fields.append(f"Content-Length: {len(body) if declared is None else declared}")
    if expect:
        fields.append("Expect: 100-continue")
    fields += [f"{k}: {v}" for k, v in headers]
    s = socket.create_connection(("127.0.0.1", port), timeout=deadline, source_address=(source, 0))
    s.sendall(("\r\n".join(fields) + "\r\n\r\n").encode())
    s.setblocking(False)
    received = b""
    sent = 0
    continued = False
    end = time.monotonic() + deadline
    closed = False
    while time.monotonic() < end and not closed:
        # An answer is read as soon as it is there: the service stops reading a refused body
        # after a bounded amount, and a close with input unread resets the connection.
        select.select([s], [], [], 0)
        try:
            data = s.recv(65536)
            if not data:
                closed = True
            received += data
        except BlockingIOError:
            pass
        except ConnectionResetError:
            closed = True
        if received.startswith(b"HTTP/1.1 100 Continue\r\n\r\n"):
            received = received[len(b"HTTP/1.1 100 Continue\r\n\r\n"):]
            continued = True
        if complete(received):
            break
        may_send = (continued or not expect or time.monotonic() > end - deadline + 3) and sent < len(body)
        if may_send:
            chunk = body[sent:sent + piece]
            out = (b"%x\r\n" % len(chunk)) + chunk + b"\r\n" if chunked else chunk
            if chunked and sent + len(chunk) >= len(body):
                out += b"0\r\n\r\n"
            try:
                s.setblocking(True)
                s.settimeout(0.2)
                s.sendall(out)
                sent += len(chunk)
            except (socket.timeout, BlockingIOError):
                pass
            except (BrokenPipeError, ConnectionResetError):
                closed = True
            finally:
                s.setblocking(False)
        else:
            time.sleep(0.005)
    s.close()
    reply = Reply(received, sent)
    reply.continued = continued
    return reply


def complete(raw):
    head, sep, body = raw.partition(b"\r\n\r\n")
    if not sep:
        return False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(body) >= int(value)
    return False


class Service:
    """The service on a small demo database, with extra settings."""

    def __init__(self, extra_settings="", admin=False):
        db = quarn_service.demo_db(BUILD_DIR, 20)
        self.folder = tempfile.mkdtemp(prefix="quarn-network-")
        self.db = os.path.join(self.folder, "demo.sdb")
        with open(db, "rb") as f, open(self.db, "wb") as g:
            g.write(f.read())
        self.service = quarn_service.Service(BUILD_DIR, self.db, password=PASSWORD, extra_settings=extra_settings,
                                             log_level=1, admin=admin, prefix="quarn-network-")
        self.port = self.service.port

    def stop(self):
        self.service.stop()


REST = "/ds_manager/rest/TServerMethods1/"


class CheckFirstThenRead(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Service()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def test_callers_not_let_in_are_answered_before_their_body(self):
        big = b"x" * (64 * MIB)
        wrong = connect_message("nope") + b"y" * (8 * MIB)
        rows = [
            # name, method, target, headers, body, declared, expect, status
            ("no credentials", "POST", REST + "GetSettings", [], big, None, False, 401),
            ("no credentials, Expect", "POST", REST + "GetSettings", [], big, None, True, 401),
            ("no credentials, chunked", "POST", REST + "GetSettings", [], big, "chunked", False, 401),
            ("wrong password", "POST", REST + "GetSettings", [("Authorization", basic("admin", "nope"))], big,
             None, False, 403),
            ("wrong password, Expect", "PUT", REST + "GetSettings", [("Authorization", basic("admin", "nope"))],
             big, None, True, 403),
            ("unknown session", "POST", REST + "GetSettings", [("Pragma", "dssession=12345")], big, None, False,
             403),
            ("unknown session in the query", "POST", REST + "GetSettings?SESSIONID=12345", [], big, None, True,
             403),
            ("tunnel, refused connect", "POST", f"/ds_manager/tunnel?dss=0&c={len(wrong)}", [], wrong, None,
             False, 401),
            ("tunnel, unknown session", "POST", f"/ds_manager/tunnel?dss=999&c={len(big)}", [], big, None, True,
             403),
            ("backup without credentials", "GET", "/ds_manager/backup", [], big, None, False, 401),
        ]
        for name, method, target, headers, body, declared, expect, status in rows:
            with self.subTest(name):
                reply = exchange(self.s.port, method, target, headers, body, declared, expect)
                self.assertEqual(reply.status, status, reply.raw[:300])
                self.assertEqual(reply.headers.get("connection"), "close")
                self.assertFalse(reply.continued, "100 Continue before the caller was checked")
                # The answer came long before the whole body was sent (what the service drops
                # after it, 16 MiB at most, and the sockets' buffers).
                self.assertLess(reply.sent, 20 * MIB, f"{reply.sent} bytes sent before the answer")

    def test_callers_let_in_keep_their_bodies(self):
        auth = [("Authorization", basic("admin", PASSWORD))]
        licences = json.dumps({"_parameters": []}).encode()
        connect = connect_message(PASSWORD)
        # A tunnel whose body goes beyond the 64 KiB read before the check: its calls run.
        call = frame({"id": 1, "class": "TServerMethods1", "method": "GetProducts", "params": []})
        padding = frame({"id": 2, "class": "TServerMethods1", "method": "GetNothing", "params": ["p" * 200000]})
        tunnel = connect + call + padding
        rows = [
            ("credentials", "POST", REST + "%22GetProducts%22", auth, licences, False, 200),
            ("credentials, Expect", "POST", REST + "%22GetProducts%22", auth, licences, True, 200),
            ("tunnel over 64 KiB", "POST", f"/ds_manager/tunnel?dss=0&c={len(tunnel)}", [], tunnel, True, 200),
            ("root page with a body", "POST", "/", [], b"z" * (2 * MIB), True, 200),
        ]
        for name, method, target, headers, body, expect, status in rows:
            with self.subTest(name):
                reply = exchange(self.s.port, method, target, headers, body, None, expect)
                self.assertEqual(reply.status, status, reply.raw[:300])
                self.assertEqual(reply.sent, len(body))
                self.assertEqual(reply.continued, expect)
        session = json.loads(reply_body(exchange(self.s.port, "POST", rows[2][2], [], tunnel)))["response"][0]
        out = exchange(self.s.port, "GET", f"/ds_manager/tunnel?dss={session}&c=100000000", [])
        self.assertIn(b'"id":1,"result"', out.body.replace(b" ", b""))


def raw_exchange(port, data):
    with socket.create_connection(("127.0.0.1", port), timeout=20) as c:
        c.sendall(data)
        out = b""
        while True:
            piece = c.recv(65536)
            if not piece:
                return out
            out += piece


class SmallOnes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Service()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def test_heads_that_rfc_9112_refuses_get_400(self):
        rows = [
            ("unknown coding", b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n", 400),
            ("chunked not alone", b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
             400),
            ("chunked not last", b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
             b"Transfer-Encoding: gzip\r\n\r\n0\r\n\r\n", 400),
            ("obs-fold", b"GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\n\r\n", 400),
            ("no Host", b"GET / HTTP/1.1\r\n\r\n", 400),
            ("two Host", b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400),
            ("HTTP/1.0 without Host", b"GET / HTTP/1.0\r\n\r\n", 200),
            ("chunked in any case", b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n", 200),
        ]
        for name, data, status in rows:
            with self.subTest(name):
                reply = Reply(raw_exchange(self.s.port, data), 0)
                self.assertEqual(reply.status, status, reply.raw[:200])

    def test_replies_of_rest_tunnel_and_backup_are_not_stored_nor_sniffed(self):
        auth = [("Authorization", basic("admin", PASSWORD))]
        connect = connect_message(PASSWORD)
        rows = [
            ("REST", "GET", REST + "GetProducts", auth, b""),
            ("REST refused", "GET", REST + "GetProducts", [], b""),
            ("REST error", "GET", REST + "GetNothing", auth, b""),
            ("tunnel", "POST", f"/ds_manager/tunnel?dss=0&c={len(connect)}", [], connect),
            ("backup", "GET", "/ds_manager/backup", auth, b""),
            ("backup refused", "GET", "/ds_manager/backup", [], b""),
        ]
        for name, method, target, headers, body in rows:
            with self.subTest(name):
                reply = exchange(self.s.port, method, target, headers, body)
                self.assertEqual(reply.headers.get("cache-control"), "no-store", reply.raw[:300])
                self.assertEqual(reply.headers.get("x-content-type-options"), "nosniff")

    def test_control_characters_from_a_request_are_escaped_in_the_log(self):
        auth = [("Authorization", basic("admin", PASSWORD))]
        reply = exchange(self.s.port, "GET", REST + "Get%0D%0A2027-01-01%20FATAL%20forged", auth)
        self.assertEqual(reply.status, 500, reply.raw[:300])  # no such method, logged by DSServer1Error
        folder = os.path.join(self.s.service.folder, "logs")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            text = ""
            for name in os.listdir(folder):
                if "TWebModule1" in name:
                    with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                        text += f.read()
            if "forged" in text:
                break
            time.sleep(0.1)
        lines = [line for line in text.splitlines() if "forged" in line]
        self.assertEqual(len(lines), 1, text[-2000:])
        self.assertIn("Get\\r\\n2027-01-01 FATAL forged", lines[0])


class ConnectionsAreBounded(unittest.TestCase):
    def test_a_cap_per_address_and_a_short_time_for_the_head(self):
        s = Service("MaxConnectionsPerAddress=8\nRequestHeadSeconds=1\n", admin=True)
        try:
            held = [socket.create_connection(("127.0.0.1", s.port), source_address=("127.0.0.5", 0))
                    for _ in range(8)]
            time.sleep(0.2)
            over = socket.create_connection(("127.0.0.1", s.port), source_address=("127.0.0.5", 0), timeout=5)
            t0 = time.monotonic()
            try:
                self.assertEqual(over.recv(100), b"", "the connection over the cap is closed at once")
            except ConnectionResetError:
                pass
            self.assertLess(time.monotonic() - t0, 2)
            over.close()
            auth = [("Authorization", basic("admin", PASSWORD))]
            self.assertEqual(get(s.port, REST + "GetProducts", auth, "127.0.0.6"), 200, "another address")
            # The held ones sent nothing: each gets its 408 after the second for the head.
            t0 = time.monotonic()
            for c in held:
                c.settimeout(10)
                self.assertTrue(c.recv(100).startswith(b"HTTP/1.1 408"))
                c.close()
            self.assertLess(time.monotonic() - t0, 5)
            self.assertEqual(get(s.port, REST + "GetProducts", auth, "127.0.0.5"), 200, "room again")
            # A body may take longer than the head: it keeps the request's 60 s.
            c = socket.create_connection(("127.0.0.1", s.port), timeout=20)
            body = json.dumps({"_parameters": []}).encode()
            c.sendall((f"POST {REST}%22GetProducts%22 HTTP/1.1\r\nHost: a\r\nAuthorization: "
                       f"{basic('admin', PASSWORD)}\r\nContent-Length: {len(body)}\r\n\r\n").encode())
            time.sleep(2)
            c.sendall(body)
            self.assertTrue(c.recv(100).startswith(b"HTTP/1.1 200"))
            c.close()
            metrics = exchange(s.service.admin, "GET", "/metrics", []).body.decode()
            self.assertIn('quarnhub_connections_refused_total{cap="address"} 1', metrics)
        finally:
            s.stop()


def reply_body(reply):
    assert reply.status == 200, reply.raw[:300]
    return reply.body


class BoundOfBodiesInFlight(unittest.TestCase):
    def test_a_body_beyond_the_bound_gets_503_and_others_are_served(self):
        s = Service("MaxBodiesInFlightMB=1\n")
        try:
            auth = [("Authorization", basic("admin", PASSWORD))]
            large = json.dumps({"_parameters": ["q" * (2 * MIB)]}).encode()
            reply = exchange(s.port, "POST", REST + "%22GetProducts%22", auth, large, None, True)
            self.assertEqual(reply.status, 503, reply.raw[:300])
            self.assertEqual(reply.body, b"The service is receiving too many request bodies at once: try again later\n")
            self.assertEqual(reply.headers.get("retry-after"), "5")
            self.assertFalse(reply.continued)
            chunked = exchange(s.port, "POST", REST + "%22GetProducts%22", auth, large, "chunked")
            self.assertEqual(chunked.status, 503, chunked.raw[:300])
            small = json.dumps({"_parameters": []}).encode()
            self.assertEqual(exchange(s.port, "POST", REST + "%22GetProducts%22", auth, small).status, 200)
        finally:
            s.stop()


def get(port, target, headers=(), source="127.0.0.1"):
    return exchange(port, "GET", target, list(headers), source=source).status


class ThrottleAcrossAddresses(unittest.TestCase):
    """Guessing spread over many addresses, and a flood of single failures."""

    def setUp(self):
        self.s = Service(admin=True)
        self.addCleanup(self.s.stop)

    def test_distributed_guessing_locks_the_account_but_not_its_owner(self):
        right = [("Authorization", basic("admin", PASSWORD))]
        wrong = [("Authorization", basic("admin", "guess"))]
        call = REST + "GetSettings"
        self.assertEqual(get(self.s.port, call, right, "127.0.1.1"), 200)  # the owner's address
        # 100 wrong passwords from 20 addresses, 5 each: no address reaches its own limit.
        for i in range(100):
            self.assertEqual(get(self.s.port, call, wrong, f"127.0.2.{i % 20 + 1}"), 403, i)
        self.assertEqual(get(self.s.port, call, right, "127.0.3.1"), 429, "the right password from a new address")
        self.assertEqual(get(self.s.port, call, right, "127.0.1.1"), 200, "the owner's address")
        metrics = exchange(self.s.service.admin, "GET", "/metrics", []).body.decode()
        counted = {result: int(float(line.split()[-1])) for line in metrics.splitlines()
                   for result in ("ok", "refused", "throttled")
                   if line.startswith(f'quarnhub_logins_total{{result="{result}"}}')}
        self.assertEqual(counted, {"ok": 2, "refused": 100, "throttled": 1}, metrics[:2000])

    def test_a_blocked_address_stays_blocked_through_a_flood_of_single_failures(self):
        wrong = [("Authorization", basic("admin", "guess"))]
        call = REST + "GetSettings"
        for _ in range(10):
            get(self.s.port, call, wrong, "127.0.4.1")
        self.assertEqual(get(self.s.port, call, wrong, "127.0.4.1"), 429)
        # 10,050 single failures from other addresses, under other user names (so no account
        # locks), several at once.
        def flood(part):
            for i in range(part, 10050, 8):
                user = [("Authorization", basic(f"user{i}", "guess"))]
                get(self.s.port, call, user, f"127.{10 + i // 65000}.{i // 250 % 256}.{i % 250 + 1}")
        threads = [threading.Thread(target=flood, args=(p,)) for p in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(get(self.s.port, call, wrong, "127.0.4.1"), 429)


if __name__ == "__main__":
    unittest.main(verbosity=2)
