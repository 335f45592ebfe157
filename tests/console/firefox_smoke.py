#!/usr/bin/python3
"""The browser console in headless Firefox (ESR) against the real service: the page's modules
load, login, the licences list on 10,000 licences, a search, the company filter's picker, a
licence's page with its actions, the start page, a company's page, logout, and no JavaScript
error or warning on the way.

Firefox is driven over its own remote protocol (Marionette) by the small client below: Debian 12
packages neither geckodriver nor any Python library that speaks Marionette, so selenium cannot
drive Firefox here. The client sends one command at a time and waits for its reply.

Usage: firefox_smoke.py <source dir> <build dir>"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_service as cs  # noqa: E402
import quarn_service  # noqa: E402  (on the path through console_service)

SOURCE_DIR, BUILD_DIR = sys.argv[1], sys.argv[2]
LICENCES = 10000
FIREFOX = "/usr/bin/firefox-esr"
WAIT = 60.0

# A quiet profile: no first-run or welcome pages, no updates, no telemetry, no calls home.
PREFS = {
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.page": 0,
    "browser.startup.homepage": "about:blank",
    "browser.startup.homepage_override.mstone": "ignore",
    "startup.homepage_welcome_url": "about:blank",
    "startup.homepage_welcome_url.additional": "",
    "browser.aboutwelcome.enabled": False,
    "browser.newtabpage.enabled": False,
    "app.update.auto": False,
    "app.update.checkInstallTime": False,
    "app.normandy.enabled": False,
    "extensions.update.enabled": False,
    "extensions.getAddons.cache.enabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "toolkit.telemetry.enabled": False,
    "toolkit.telemetry.unified": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "browser.region.network.url": "",
    "media.gmp-manager.updateEnabled": False,
}


class MarionetteError(Exception):
    pass


class Marionette:
    """One connection to Firefox's Marionette server. Frames are "<byte length>:<JSON>"; the
    server opens with a handshake object, then answers each command [0, id, name, params]
    with [1, id, error or null, result]."""

    def __init__(self, port, proc, deadline=WAIT):
        end = time.monotonic() + deadline
        while True:
            if proc.poll() is not None:
                raise RuntimeError(f"Firefox ended at start-up (exit {proc.returncode})")
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
                break
            except OSError:
                if time.monotonic() > end:
                    raise RuntimeError(f"Firefox's Marionette did not listen on port {port}") from None
                time.sleep(0.1)
        self.buffer = b""
        self.next_id = 0
        hello = self.receive()
        if hello.get("applicationType") != "gecko" or hello.get("marionetteProtocol") != 3:
            raise RuntimeError(f"unexpected Marionette handshake: {hello}")

    def receive(self):
        while b":" not in self.buffer:
            self.read_more()
        length, _, rest = self.buffer.partition(b":")
        size = int(length)
        self.buffer = rest
        while len(self.buffer) < size:
            self.read_more()
        frame, self.buffer = self.buffer[:size], self.buffer[size:]
        return json.loads(frame)

    def read_more(self):
        data = self.sock.recv(65536)
        if not data:
            raise RuntimeError("Firefox closed the Marionette connection")
        self.buffer += data

    def command(self, name, params=None):
        self.next_id += 1
        body = json.dumps([0, self.next_id, name, params or {}]).encode()
        self.sock.sendall(str(len(body)).encode() + b":" + body)
        while True:
            reply = self.receive()
            if reply[0] == 1 and reply[1] == self.next_id:
                break
        _, _, error, result = reply
        if error:
            raise MarionetteError(f"{name}: {error.get('error')}: {error.get('message')}")
        return result

    def script(self, body, *args):
        """Runs a function body in the page; its `return` value comes back."""
        result = self.command("WebDriver:ExecuteScript", {"script": body, "args": list(args)})
        return result["value"] if isinstance(result, dict) and "value" in result else result

    def close(self):
        self.sock.close()


class Firefox:
    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="quarn-firefox-")
        profile = os.path.join(self.folder, "profile")
        os.makedirs(profile)
        port = quarn_service.free_port()
        with open(os.path.join(profile, "user.js"), "w", encoding="utf-8") as f:
            for name, value in {**PREFS, "marionette.port": port}.items():
                f.write(f"user_pref({json.dumps(name)}, {json.dumps(value)});\n")
        env = dict(os.environ, HOME=self.folder, MOZ_CRASHREPORTER_DISABLE="1", MOZ_HEADLESS="1")
        self.log = os.path.join(self.folder, "firefox.log")
        with open(self.log, "wb") as log:
            self.proc = quarn_service.popen([FIREFOX, "-headless", "-marionette", "-no-remote", "-profile", profile],
                                            env=env, stdout=log, stderr=subprocess.STDOUT)
        quarn_service.on_exit(self.stop)
        try:
            self.m = Marionette(port, self.proc)
            self.m.command("WebDriver:NewSession", {"capabilities": {"alwaysMatch": {"acceptInsecureCerts": False}}})
        except Exception:
            self.stop()
            raise

    def stop(self):
        quarn_service.done(self.stop)
        m = getattr(self, "m", None)
        if m is not None:
            try:
                m.command("Marionette:Quit")
            except (OSError, RuntimeError, MarionetteError):
                pass
            m.close()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            quarn_service.stop_process(self.proc)
        shutil.rmtree(self.folder, ignore_errors=True)


# Collects what the page reports as faults: uncaught errors, rejected promises nobody handled,
# and console.error / console.warn (the console reports its own failures there).
COLLECT_ERRORS = """
if (!window.quarnErrors) {
  window.quarnErrors = [];
  window.addEventListener('error', (e) => window.quarnErrors.push('error: ' + e.message + ' at ' + e.filename + ':' + e.lineno));
  window.addEventListener('unhandledrejection', (e) => window.quarnErrors.push('unhandled rejection: ' + String(e.reason && e.reason.stack || e.reason)));
  for (const level of ['error', 'warn']) {
    const original = console[level].bind(console);
    console[level] = (...a) => { window.quarnErrors.push(level + ': ' + a.map((x) => String(x && x.stack || x)).join(' ')); original(...a); };
  }
}
"""


class FirefoxSmoke(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        started = time.monotonic()
        cls.folder, cls.service = cs.demo_service(SOURCE_DIR, BUILD_DIR, LICENCES, "quarn-firefox-db-")
        try:
            cls.firefox = Firefox()
        except Exception:
            cls.service.stop()
            shutil.rmtree(cls.folder, ignore_errors=True)
            raise
        cls.m = cls.firefox.m
        print(f"database, service and Firefox: {time.monotonic() - started:.1f} s", file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.firefox.stop()
        finally:
            cls.service.stop()
            shutil.rmtree(cls.folder, ignore_errors=True)

    def wait(self, what, script, *args):
        """Polls a script until it returns something true; fails showing the page's text."""
        end = time.monotonic() + WAIT
        while True:
            value = self.m.script(script, *args)
            if value:
                return value
            if time.monotonic() > end:
                page = self.m.script("return document.body ? document.body.innerText : ''")
                errors = self.m.script("return window.quarnErrors || []")
                self.fail(f"timed out waiting for {what}; errors: {errors}; the page shows:\n{page[:1500]}")
            time.sleep(0.05)

    def text(self, selector):
        return self.m.script("const e = document.querySelector(arguments[0]); return e ? e.innerText : ''", selector)

    def test_login_list_search_licence_logout(self):
        m = self.m
        started = time.monotonic()
        m.command("WebDriver:Navigate", {"url": self.service.url + "console/#/licences"})
        m.script(COLLECT_ERRORS)
        # The login form is drawn by the page's modules: seeing it proves they loaded and ran.
        self.wait("the login form", "return !!document.querySelector('#login-password')")

        m.script("""
            const [user, password] = arguments;
            document.querySelector('#login-user').value = user;
            document.querySelector('#login-password').value = password;
            document.querySelector('#login-form').requestSubmit();""", cs.USER, cs.PASSWORD)
        self.wait("the licences list", "return document.body.dataset.drawn === 'licences'")
        self.assertEqual(self.text("#licence-count"), f"{LICENCES} of {LICENCES}")
        self.assertTrue(m.script("return !!sessionStorage.getItem('quarn.session')"))

        m.script("""
            const s = document.querySelector('#search');
            s.value = arguments[0];
            s.dispatchEvent(new Event('input', {bubbles: true}));""", "renewal")
        count = self.wait("the search", """
            const t = document.querySelector('#licence-count').innerText;
            return t.startsWith(arguments[0] + ' ') ? '' : t;""", str(LICENCES))
        found = int(count.split()[0])
        self.assertTrue(0 < found < LICENCES, count)

        # The company filter's picker: a text typed, its first match taken with Enter.
        m.script("""
            const i = document.querySelector('#f-company-input');
            i.focus();
            i.value = '(1)';
            i.dispatchEvent(new Event('input', {bubbles: true}));
            i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));""")
        narrowed = self.wait("the company filter", """
            const t = document.querySelector('#licence-count').innerText;
            return document.querySelector('#f-company').value === '1' && !t.startsWith(arguments[0] + ' ') ? t : '';""", str(found))
        self.assertLess(int(narrowed.split()[0]), found)

        guid = m.script("""
            const a = document.querySelector('.grid tbody tr:not(.spacer) td a');
            document.body.dataset.drawn = '';
            a.click();
            return a.innerText;""")
        self.wait("the licence's page", "return document.body.dataset.drawn === 'licence'")
        self.assertIn(guid, self.text("#licence-title"))
        self.assertIn("Company", self.text("main"))
        self.assertTrue(m.script("return !!document.querySelector('.licence-actions #move-company-input')"))

        # The start page, and a company's page with its licences.
        m.script("document.body.dataset.drawn = ''; location.hash = '#/start'")
        self.wait("the start page", "return document.body.dataset.drawn === 'start'")
        self.assertIn(f"{LICENCES} licences", self.text('[data-figure="licences"]'))
        m.script("document.body.dataset.drawn = ''; location.hash = arguments[0]", '#/row/Company/{"CompanyID":1}')
        self.wait("a company's page", "return document.body.dataset.drawn === 'row'")
        self.assertGreater(int(self.text("#owner-count")), 0)

        m.script("document.querySelector('#logout').click()")
        self.wait("the login form after logout", "return !!document.querySelector('#login-password')")
        self.assertIn("logged out", self.text(".login-layer"))
        self.assertIsNone(m.script("return sessionStorage.getItem('quarn.session')"))
        self.assertEqual(m.script("return window.quarnErrors"), [], "errors in the page")
        print(f"  flow: {time.monotonic() - started:.1f} s", file=sys.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
