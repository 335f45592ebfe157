#!/usr/bin/python3
"""Cross-site writes in headless Chromium: once the browser holds the service's Basic login, a
page served from another loopback origin (127.0.0.2) makes it send a text/plain form POST, a
fetch in "no-cors" mode and a navigation to the backup. Each must be refused with 403 before
anything runs, although the browser sent the login with it; the service's own origin keeps
working with the same login. Statuses and the headers the browser sent come from Chromium's
network log (the page cannot read the replies of another origin).

Usage: cross_site.py <build dir>"""
import http.server
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "console"))
import console_service as cs  # noqa: E402
import quarn_service  # noqa: E402

BUILD_DIR = sys.argv.pop(1) if len(sys.argv) > 1 else "build"
PASSWORD = "CrossSitePw7"
OTHER = "127.0.0.2"

PAGE = """<!doctype html><html><body>
<form id="form" method="POST" enctype="text/plain" action="{rest}%22GetProducts%22">
<input name='{{"_parameters":[],"x":"' value='"}}'></form>
<iframe id="nav"></iframe>
<script>
async function run(step) {{
  if (step === "fetch")
    await fetch("{rest}%22GetProducts%22", {{method: "POST", mode: "no-cors", credentials: "include",
      headers: {{"Content-Type": "text/plain"}}, body: '{{"_parameters":[]}}'}}).catch(() => {{}});
  if (step === "form") document.getElementById("form").submit();
  if (step === "backup") document.getElementById("nav").src = "{backup}";
  if (step === "top") window.location = "{backup}";
}}
</script></body></html>"""


def serve_page(html):
    """The other site: one page on 127.0.0.2, on a thread; returns (server, url)."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = html.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer((OTHER, 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://{OTHER}:{server.server_address[1]}/page.html"


class CrossSite(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="quarn-cross-site-")
        db = os.path.join(cls.folder, "demo.sdb")
        shutil.copyfile(quarn_service.demo_db(BUILD_DIR, 20), db)
        cls.service = quarn_service.Service(BUILD_DIR, db, password=PASSWORD, prefix="quarn-cross-site-")
        origin = f"http://127.0.0.1:{cls.service.port}"
        cls.rest = origin + "/ds_manager/rest/TServerMethods1/"
        cls.backup = origin + "/ds_manager/backup"
        cls.page_server, cls.page = serve_page(PAGE.format(rest=cls.rest, backup=cls.backup))
        cls.driver = cs.chromium(network_log=True)
        # The browser logs in as a user would (the login in the address), and keeps it for every
        # path under /ds_manager/.
        cls.driver.get(origin.replace("http://", f"http://admin:{PASSWORD}@") + "/ds_manager/cache")
        assert "cacheIds" in cls.driver.page_source, cls.driver.page_source[:300]

    @classmethod
    def tearDownClass(cls):
        cs.quit_browser(cls.driver)
        cls.page_server.shutdown()
        cls.service.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def network(self):
        """The service's requests in Chromium's log since the last call: url -> (status, sent headers)."""
        seen, headers = {}, self.sent_headers
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            params = message.get("params", {})
            if message["method"] == "Network.requestWillBeSentExtraInfo":
                headers[params["requestId"]] = {k.lower(): v for k, v in params.get("headers", {}).items()}
            if message["method"] == "Network.responseReceived":
                response = params["response"]
                if response["url"].startswith(self.rest[:self.rest.index("/ds_manager")]):
                    seen[params["requestId"]] = (response["url"], response["status"])
        return [(url, status, headers.get(rid, {}), rid) for rid, (url, status) in seen.items()]

    def run_step(self, step, path):
        self.sent_headers = {}
        self.driver.get(self.page)
        self.network()
        self.driver.execute_script(f"run({json.dumps(step)})")
        end = time.monotonic() + 20
        calls = []
        while time.monotonic() < end:
            calls += [c for c in self.network() if path in c[0]]
            # The headers the browser sent may be logged after the reply.
            if calls and calls[-1][1] != 401 and self.sent_headers.get(calls[-1][3]):
                url, status, _, rid = calls[-1]
                return url, status, self.sent_headers[rid]
            time.sleep(0.1)
        self.fail(f"{step}: no reply from the service in the browser's log")

    def test_writes_and_the_backup_from_another_site_are_refused_though_the_login_is_sent(self):
        # Chromium keeps the login of a frame's requests apart by the top page's site, so only
        # the top-level navigations carry it; every one is refused all the same.
        for step, path, top in (("fetch", "GetProducts", False), ("form", "GetProducts", True),
                                ("backup", "/backup", False), ("top", "/backup", True)):
            with self.subTest(step):
                url, status, sent = self.run_step(step, path)
                if top:
                    self.assertTrue(sent.get("authorization", "").startswith("Basic "),
                                    f"{step}: the browser did not send the login: {sent}")
                self.assertEqual(sent.get("sec-fetch-site"), "cross-site")
                self.assertEqual(status, 403, f"{step}: {url}")
                if top:  # the page shown names the refusal
                    self.assertIn("Cross-site request refused", self.driver.find_element("tag name", "body").text)

    def test_the_services_own_origin_keeps_working_with_the_login(self):
        self.driver.get(self.rest + "GetProducts")
        self.assertIn("Products", self.driver.page_source)


if __name__ == "__main__":
    unittest.main(verbosity=2)
