#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora (fuzz/corpus/<target>/) from cases of the test suite
and the examples of docs/wire-format.md. Run it again after changing a case; the files it writes
are checked in, so that `make fuzz` needs nothing but the build.

    fuzz/make-corpus.py
"""
import base64
import json
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
USER, PASSWORD = "admin", "pa:ss word"  # tests/rpc/RpcTestModule.h
AUTH = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for old in os.listdir(folder):
        os.remove(os.path.join(folder, old))
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())


def h(text):
    return bytes.fromhex("".join(text.split()))


# docs/wire-format.md, "Example": two data sets and a delta.
DATA_SET_1 = h("51 44 53 1A 01 44 01 54 01 03 51 74 79 07 49 4E 54 45 47 45 52 01 01 02 00 FF 02")
DATA_SET_2 = h("51 44 53 1A 02 44 00 01 04 43 69 74 79 04 54 45 58 54 01 05 07 4D FC 6E 63 68 65 6E"
               "03 02 C3 BC FF 02")
DELTA = h("51 44 53 1A 02 43 01 54 02 03 51 74 79 07 49 4E 54 45 47 45 52 01 04 4E 6F 74 65 04 54 45 58 54 01"
          "69 02 03 02 68 69 FF 01")


def varint(n):
    out = b""
    while n >= 0x80:
        out += bytes([n & 0x7F | 0x80])
        n >>= 7
    return out + bytes([n])


DEFLATED = zlib.compress(b"v" * (1 << 20), 1)  # a value of 1 MiB kept deflated


def transfer(storage):
    """The transfer text of a storage: deflated, Base64 in lines of 76 characters."""
    text = base64.b64encode(zlib.compress(storage)).decode()
    return "\r\n".join(text[i:i + 76] for i in range(0, len(text), 76))


def frame(message):
    body = json.dumps(message, separators=(",", ":")).encode()
    return struct.pack(">I", len(body)) + body


def request(method, target, headers=(), body=""):
    head = f"{method} /ds_manager/{target}\n" + "".join(f"{k}: {v}\n" for k, v in headers)
    return head + "\n" + body


write("fuzz_ini", {
    "general": "[General]\nPort=8080\nServerUser=admin\nServerPassword=AQIDBAUGBwiR+Jw=\nLogLevel=Info\n",
    "blanks-quotes": "  [ general ]  \r\n  PORT  =  8080  \r\nServerUser=\"  admin  \"\r\n;PathInfo=x\r\n",
    "utf16le": b"\xff\xfe" + "[General]\nPathInfo=ds_manager/\n".encode("utf-16-le"),
    "utf16be": b"\xfe\xff" + "[General]\nDataBaseName=/var/lib/db.sdb\n".encode("utf-16-be"),
    "bom-1252": b"\xef\xbb\xbf[General]\nServerUser=M\xfcller\n",
})
write("fuzz_decrypt", {  # tests/crypto/CipherTest.cpp
    "cfb8": "AQIDBAUGBwiR+Jw=",
    "cbc": "AQIDBAUGBwga2e8PJ0lOFxHKcWH9XZY6",
    "stealing": "AQIDBAUGBwgGEue4k4VmKmyMMGkisvYZZw==",
    "cbc-32": "AQIDBAUGBwhJzl1Aaiz3YuwQijeP4/ap1n0YJKwVbS3cVp5sRk7HMA==",
})
write("fuzz_storage", {"data-set-1": DATA_SET_1, "data-set-2": DATA_SET_2, "delta": DELTA,
                       "transfer": transfer(DELTA)})
write("fuzz_changeset", {
    "json": b"\x00" + json.dumps({"License": transfer(DELTA), "Company": transfer(DELTA)}).encode(),
    "storage": b"\x01" + DELTA,
})
write("fuzz_http", {  # tests/web/HttpServerTest.cpp
    "get": "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
    "post": "POST /echo?text/plain HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody",
    "continue": "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\nbody",
    "chunked": "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n",
    "http10-head": "HEAD /x HTTP/1.0\r\nX-Echo: a\r\n\r\n",
    "http10-head-unreadable": "HEAD x HTTP/1.0\r\n)a",
    "http10-head-continue": "HEAD /x HTTP/1.0\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\nbody",
    "body-over-limit": "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\nabc",
    "cut-off": "GET / HTTP/1.1\r\nHost: h\r\n",
})
CREDENTIALS = [("Authorization", AUTH)]
write("fuzz_rest", {  # tests/rpc/DispatchTest.cpp
    "echo": request("GET", "rest/TFake/Echo/hello%20w%C3%B6rld%2Fx", CREDENTIALS),
    "add": request("GET", "rest/TFake/Add/2/40", CREDENTIALS + [("Quarn-Error-Kind", "1")]),
    "split": request("GET", "rest/TFake/Split/hello/10", CREDENTIALS),
    "json-argument": request("GET", "rest/TFake/EchoJSON/%7B%22a%22%3A1%7D", CREDENTIALS),
    "parameters": request("POST", "rest/TFake/%22Add%22", CREDENTIALS, '{"_parameters":[1,2]}'),
    "put": request("PUT", "rest/TFake/%22Add%22/5", CREDENTIALS, "6"),
    "deltas": request("POST", "rest/TFake/%22Apply%22", CREDENTIALS, json.dumps({"License": transfer(DELTA)})),
    "cached": request("GET", "rest/TFake/Table", CREDENTIALS + [("Accept", "application/rest")]),
    "cache": request("GET", "cache/0/0/0?sid=x", [("Pragma", "dssession=1,x")]),
    "close": request("GET", "rest/CloseSession", CREDENTIALS),
    "admin": request("POST", "rest/DSAdmin/GetPlatformName", CREDENTIALS),
    "fail": request("GET", "rest/TFake/Fail", [("Authorization", "Basic bad")]),
})
CALLS = (frame({"id": 1, "class": "TFake", "method": "Add", "params": [2, 3]})
         + frame({"id": "t", "class": "TFake", "method": "Table"})
         + frame({"id": 2, "class": "TFake", "method": "Fail"}) + frame("not an object")
         + frame({"id": 3, "class": "TFake", "method": "updateEcho", "params": ["v"]}))
write("fuzz_tunnel", {  # tests/rpc/CacheTunnelTest.cpp; the first byte is where the stream splits
    "calls": b"\x80" + CALLS,
    "deltas": b"\x00" + frame({"id": 4, "class": "TFake", "method": "Apply", "params": [{"License": transfer(DELTA)}]}),
    "oversized": b"\xff" + struct.pack(">I", 16 * 1024 * 1024 + 1),
})
# tests/servermethods/ChangeHistoryTest.cpp: a batch of one Settings insert (SettingID, Name, Value).
COLUMNS = h("03 09 53657474696e674944 04 4e616d65 05 56616c7565")
INSERT = h("69 01 000106 00 03 000106 01030141 02030131")
UPDATE = h("75 01 000106 01 02030131 01 02030132")
DELETE = h("64 01 000106 03 000106 01030141 02030132 00")
write("fuzz_history", {  # LastSeq, the length of Columns, Columns, Entries
    "insert": bytes([1, len(COLUMNS)]) + COLUMNS + INSERT,
    "three": bytes([3, len(COLUMNS)]) + COLUMNS + INSERT + UPDATE + DELETE,
    "deflated": bytes([1, len(COLUMNS)]) + COLUMNS + INSERT[:-4] + b"\x02\x06" + varint(1 << 20) +
    varint(len(DEFLATED)) + DEFLATED,
})
