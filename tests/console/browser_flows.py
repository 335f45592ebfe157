#!/usr/bin/python3
"""End-to-end flows of the browser console in headless Chromium against the real service:
login, the licences list on 10,000 licences, search and sort, a licence's page with its
usage, an edit, a conflict between two browser sessions resolved both ways, an insert that
takes a DEFAULT, a delete, the history showing each, the webhooks page (an endpoint added
with its secret shown once, a test event sent to a receiver in the flow, the endpoint
removed), logout and an expired session.
Screenshots of every view go to <build>/console-screenshots/. Any JavaScript error or
warning in the browser's console fails the flow; of the network entries Chromium logs for
every reply >= 400 only those the flow provokes on purpose are allowed.

Usage: browser_flows.py <source dir> <build dir>"""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_service as cs  # noqa: E402

from selenium.common.exceptions import StaleElementReferenceException, TimeoutException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

SOURCE_DIR, BUILD_DIR = sys.argv[1], sys.argv[2]
SHOTS = os.path.join(BUILD_DIR, "console-screenshots")
LICENCES = 10000


def wait(driver, test, timeout=60):
    try:
        return WebDriverWait(driver, timeout, poll_frequency=0.05).until(lambda d: test(d))
    except TimeoutException:
        page = driver.execute_script("return document.body.innerText")
        raise AssertionError(f"timed out; the page shows:\n{page[:1500]}") from None


def css(driver, selector):
    return driver.find_element(By.CSS_SELECTOR, selector)


def retried(action, attempts=5):
    """An action on elements that a redraw of the view may replace meanwhile."""
    for attempt in range(attempts):
        try:
            return action()
        except StaleElementReferenceException:
            if attempt == attempts - 1:
                raise
            time.sleep(0.1)


def press(driver, selector):
    retried(lambda: css(driver, selector).click())


def choose(driver, selector, label):
    # Not by typing: a select's type-ahead joins keys typed within a second, so a
    # second choice made quickly after the first would match nothing.
    retried(lambda: Select(css(driver, selector)).select_by_visible_text(label))


def column_texts(driver, name):
    """The texts of the rows drawn in the list's column of that name (as the columns shown are)."""
    return driver.execute_script("""
        const heads = [...document.querySelectorAll('#main .grid thead th')].map((th) => {
          const b = th.querySelector('button.sort'); return b ? b.dataset.col : ''; });
        const k = heads.indexOf(arguments[0]);
        if (k < 0) return null;
        return [...document.querySelectorAll('#main .grid tbody tr:not(.spacer)')].map((tr) => tr.children[k].innerText);""",
        name)


def text_of(driver, selector):
    # Read in the page itself: views are redrawn often, so a found element may go stale.
    return driver.execute_script("const e = document.querySelector(arguments[0]); return e ? e.innerText : ''",
                                 selector)


class Console:
    """One browser tab on the console (at url, by default the service's plain HTTP one)."""

    def __init__(self, service, width=1280, height=800, url=None, axe=True, **browser):
        self.service = service
        self.url = url or service.url
        self.driver = cs.chromium(width, height, **browser)
        self.allowed_network = set()  # statuses the flow provokes on purpose
        self.axe = axe  # every view drawn is checked by axe-core (drawn() below)

    def open(self, fragment=""):
        self.driver.get(self.url + "console/" + fragment)

    def login(self, user=cs.USER, password=cs.PASSWORD):
        d = self.driver
        wait(d, lambda d: d.find_elements(By.ID, "login-password"))

        def fill():
            u = css(d, "#login-user")
            u.clear()
            u.send_keys(user)
            css(d, "#login-password").send_keys(password + Keys.ENTER)
        retried(fill)

    def drawn(self, name, timeout=60):
        """Waits for the view name to be drawn, then has axe-core check the page as it is: any
        violation, of any impact, fails the flow here."""
        wait(self.driver, lambda d: d.execute_script("return document.body.dataset.drawn") == name, timeout)
        if self.axe:
            hash_ = self.driver.execute_script("return location.hash")
            cs.assert_accessible(self.driver, self.service.build_dir, f"the view {name} ({hash_ or '#/'})")

    def go(self, fragment, drawn):
        self.driver.execute_script("document.body.dataset.drawn = ''; location.hash = arguments[0]", fragment)
        self.drawn(drawn)

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        self.driver.save_screenshot(os.path.join(SHOTS, name + ".png"))

    def session(self):
        return self.driver.execute_script("return sessionStorage.getItem('quarn.session')")

    def errors(self):
        bad = []
        for entry in self.driver.get_log("browser"):
            if entry["level"] not in ("SEVERE", "WARNING"):
                continue
            message = entry["message"]
            if entry.get("source") == "network" and any(f"status of {s} " in message for s in self.allowed_network):
                continue
            bad.append(message)
        return bad

    def close(self):
        cs.quit_browser(self.driver)


class ServiceFlows(unittest.TestCase):
    """What the flow classes share: their folder, service and browsers, each made in setUpClass
    through these methods and undone however the class ends, the browsers first (unittest runs
    class cleanups also when setUpClass fails part way, where tearDownClass would not run);
    after each flow its time is printed, and no browser may hold an error in its console."""
    consoles = ()

    @classmethod
    def make_folder(cls, prefix):
        folder = tempfile.mkdtemp(prefix=prefix)
        cls.addClassCleanup(shutil.rmtree, folder, ignore_errors=True)
        return folder

    @classmethod
    def demo_database(cls, folder, licences=LICENCES):
        """A copy of the kept demo database in folder."""
        path = os.path.join(folder, "Console.sdb")
        cs.kept_demo_db(SOURCE_DIR, BUILD_DIR, licences, path)
        return path

    @classmethod
    def start_service(cls, database, users=(), **settings):
        """The service on database, with the accounts users names as (name, role)."""
        service = cs.Service(BUILD_DIR, database, **settings)
        cls.addClassCleanup(service.stop)
        for name, role in users:
            cs.add_user(service, name, role)
        return service

    @classmethod
    def open_console(cls, service, **browser):
        console = Console(service, **browser)
        cls.addClassCleanup(console.close)
        cls.consoles = (*cls.consoles, console)
        return console

    def setUp(self):
        self.started = time.monotonic()

    def tearDown(self):
        print(f"  {time.monotonic() - self.started:.1f} s", file=sys.stderr)
        for console in self.consoles:
            self.assertEqual(console.errors(), [], "errors in the browser console")


class ConsoleFlows(ServiceFlows):
    @classmethod
    def setUpClass(cls):
        started = time.monotonic()
        cls.folder = cls.make_folder("quarn-console-db-")
        cls.service = cls.start_service(cls.demo_database(cls.folder))
        cls.a = cls.open_console(cls.service)
        print(f"database, service and browser: {time.monotonic() - started:.1f} s", file=sys.stderr)

    def read(self, method):
        status, _, reply = self.service.call(f"rest/TServerMethods1/{method}")
        self.assertEqual(status, 200, reply)
        return reply

    def product(self, product_id):
        """The product's row as the service has it, read with the browser's own reader."""
        d = self.a.driver
        return d.execute_async_script("""
            const [id, done] = arguments;
            import('./format.js').then(async (f) => {
              const r = await fetch('../rest/TServerMethods1/GetProducts', {headers: {Pragma: 'dssession=' + sessionStorage.getItem('quarn.session')}});
              const j = await r.json();
              const ds = await f.decodeMember('Products', j.result[0].Products);
              const row = ds.rows.find((x) => x[0] === id);
              done(row ? Object.fromEntries(ds.columns.map((c, k) => [c.name, row[k] === null ? null : String(row[k])])) : null);
            });""", product_id)

    # ---- the flows, in order (each leaves the page where the next one starts) ----

    def test_1_login_and_licences_list(self):
        c = self.a
        c.open("#/licences")
        c.allowed_network.add(403)  # the wrong password below
        c.login(password="wrong")
        wait(c.driver, lambda d: "wrong" in text_of(d, "#login-message"))
        c.shot("login")
        started = time.monotonic()
        c.login()
        c.drawn("licences")
        print(f"login to licences drawn ({LICENCES} licences): {time.monotonic() - started:.2f} s", file=sys.stderr)
        self.assertEqual(text_of(c.driver, "#licence-count"), f"{LICENCES} of {LICENCES}")
        # The columns that fit 1280 px; the chooser offers every column.
        headers = [e.get_attribute("data-col") for e in c.driver.find_elements(By.CSS_SELECTOR, "th button.sort")]
        self.assertEqual(headers, ["LicenseGUID", "CompanyID", "ProductID", "LicenseKey", "Seats", "ExpiresOn", "Active"])
        offered = [e.get_attribute("value") for e in c.driver.find_elements(By.CSS_SELECTOR, "#columns input")]
        self.assertEqual(offered, ["LicenseGUID", "CompanyID", "ProductID", "LicenseKey", "Seats", "IssuedOn",
                                   "ExpiresOn", "Active", "Notes", "Signature"])
        storage = c.driver.execute_script(
            "return [JSON.stringify(localStorage), JSON.stringify(sessionStorage), location.href, document.cookie]")
        for text in storage:
            self.assertNotIn(cs.PASSWORD, text)
        self.assertEqual(storage[0], "{}")
        self.assertTrue(c.session())
        c.shot("licences")

    def test_2_search_sort_and_filters(self):
        c = self.a
        d = c.driver
        d.execute_script("document.querySelector('#columns').open = true")
        press(d, "#columns input[value=Notes]")
        wait(d, lambda d: column_texts(d, "Notes") is not None)
        search = css(d, "#search")
        search.send_keys("renewal")
        wait(d, lambda d: not text_of(d, "#licence-count").startswith(f"{LICENCES} "))
        found = int(text_of(d, "#licence-count").split()[0])
        self.assertGreater(found, 0)
        self.assertLess(found, LICENCES)
        notes = column_texts(d, "Notes")
        self.assertTrue(notes and all(n == "Renewal pending" for n in notes), notes[:5])
        search.clear()
        search.send_keys(Keys.SPACE, Keys.BACKSPACE)
        wait(d, lambda d: text_of(d, "#licence-count") == f"{LICENCES} of {LICENCES}")

        def seats():
            return [int(t) for t in column_texts(d, "Seats")]
        def sorted_by(direction):
            head = d.find_elements(By.CSS_SELECTOR, f"th[aria-sort={direction}] button")
            return head and head[0].get_attribute("data-col") == "Seats"
        css(d, "th button.sort[data-col=Seats]").send_keys(Keys.ENTER)  # keyboard only
        wait(d, lambda d: sorted_by("ascending"))
        lowest = seats()
        self.assertEqual(lowest, sorted(lowest))
        css(d, "th button.sort[data-col=Seats]").send_keys(Keys.ENTER)
        wait(d, lambda d: sorted_by("descending"))
        highest = seats()
        self.assertEqual(highest, sorted(highest, reverse=True))
        self.assertGreater(highest[0], lowest[0])

        choose(d, "#f-blocked", "blocked only")
        wait(d, lambda d: not text_of(d, "#licence-count").startswith(f"{LICENCES} "))
        active = column_texts(d, "Active")
        self.assertTrue(active and set(active) == {"No"}, active[:5])
        c.shot("licences-filtered")
        choose(d, "#f-blocked", "any")
        wait(d, lambda d: text_of(d, "#licence-count") == f"{LICENCES} of {LICENCES}")
        press(d, "#columns-fit")
        wait(d, lambda d: column_texts(d, "Notes") is None)

    def test_3_licence_page_with_usage(self):
        c = self.a
        d = c.driver
        first = css(d, ".grid tbody tr:not(.spacer) td a")
        guid = first.text
        first.click()
        c.drawn("licence")
        self.assertIn(guid, text_of(d, "#licence-title"))
        self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, "table.grid tbody tr")), 3)  # three usage records
        self.assertTrue(d.find_elements(By.CSS_SELECTOR, "svg.chart polyline"))
        self.assertIn("Company", d.find_element(By.TAG_NAME, "main").text)
        c.shot("licence")
        self.__class__.guid = guid

    def test_4_edit_a_licence(self):
        c = self.a
        d = c.driver
        d.find_element(By.LINK_TEXT, "Edit").click()
        c.drawn("edit")
        notes = d.find_element(By.NAME, "Notes")
        notes.clear()
        notes.send_keys("Extended by the console")
        seats = d.find_element(By.NAME, "Seats")
        seats.clear()
        seats.send_keys("42")
        c.shot("edit")
        seats.send_keys(Keys.ENTER)
        c.drawn("review")
        review = text_of(d, "ol.changes")
        self.assertIn("Extended by the console", review)
        self.assertIn("42", review)
        c.shot("review")
        press(d, "#apply")
        wait(d, lambda d: d.find_elements(By.ID, "outcome") and "Applied 1" in text_of(d, "#outcome"))
        reply = self.read(f"GetLicenseStats/{self.guid}")  # the service still answers reads
        self.assertIn("result", reply)
        c.go(f"#/licence/{self.guid}", "licence")
        self.assertIn("Extended by the console", text_of(d, "dl.fields"))

        # A usage record of the licence, from the licence's page.
        d.find_element(By.CSS_SELECTOR, "table.grid tbody tr td a").click()
        c.drawn("row")
        d.find_element(By.LINK_TEXT, "Edit").click()
        c.drawn("edit")
        count = d.find_element(By.NAME, "LaunchCount")
        count.clear()
        count.send_keys("4242" + Keys.ENTER)
        c.drawn("review")
        press(d, "#apply")
        wait(d, lambda d: "Applied 1" in text_of(d, "#outcome"))
        c.go(f"#/licence/{self.guid}", "licence")
        self.assertIn("4242", text_of(d, "table.grid"))

    def edit_product(self, console, product_id, price, submit=True):
        d = console.driver
        console.go(f'#/edit/Product/{{"ProductID":{product_id}}}', "edit")
        field = d.find_element(By.NAME, "Price")
        field.clear()
        field.send_keys(price)
        if submit:
            field.send_keys(Keys.ENTER)
            console.drawn("review")
            press(d, "#apply")
            wait(d, lambda d: d.find_elements(By.ID, "outcome"))

    def test_5_conflict_between_two_sessions_resolved_both_ways(self):
        a = self.a
        b = Console(self.service)
        try:
            b.open("#/products")
            b.login()
            b.drawn("products")
            for take_current in (True, False):
                # b reads the product, a changes it, then b submits over the old values.
                b.go('#/edit/Product/{"ProductID":1}', "edit")
                mine = "111.5" if take_current else "222.5"
                theirs = "333.25" if take_current else "444.25"
                self.edit_product(a, 1, theirs)
                self.assertIn("Applied", text_of(a.driver, "#outcome"))
                b.allowed_network.add(500)  # the row error of the conflict
                field = b.driver.find_element(By.NAME, "Price")
                field.clear()
                field.send_keys(mine + Keys.ENTER)
                b.drawn("review")
                press(b.driver, "#apply")
                wait(b.driver, lambda d: d.find_elements(By.CSS_SELECTOR, ".conflict"))
                conflict = text_of(b.driver, ".conflict")
                self.assertIn(theirs, conflict)  # current
                self.assertIn(mine, conflict)    # intended
                self.assertIn("Conflict", text_of(b.driver, "li.change .msg"))
                b.shot("conflict")
                if take_current:
                    press(b.driver, "button.take-current")
                    wait(b.driver, lambda d: "No changes waiting" in text_of(d, "main"))
                    self.assertEqual(self.product(1)["Price"], theirs)
                else:
                    press(b.driver, "button.reapply")
                    press(b.driver, "#apply")
                    wait(b.driver, lambda d: "Applied 1" in text_of(d, "#outcome"))
                    self.assertEqual(self.product(1)["Price"], mine)
            self.assertEqual(b.errors(), [])
        finally:
            b.close()

    def test_6_insert_takes_defaults_then_delete(self):
        c = self.a
        d = c.driver
        c.go("#/products", "products")
        d.find_element(By.LINK_TEXT, "New row").click()
        c.drawn("edit")
        d.find_element(By.NAME, "Name").send_keys("Console Edition Pro")
        d.find_element(By.NAME, "Version").send_keys("9.1" + Keys.ENTER)
        c.drawn("review")
        press(d, "#apply")
        wait(d, lambda d: "Applied 1" in text_of(d, "#outcome"))
        c.go("#/products", "products")
        row = d.find_element(By.XPATH, "//tr[td[normalize-space()='Console Edition Pro']]")
        product_id = int(row.find_element(By.TAG_NAME, "a").text)
        stored = self.product(product_id)
        self.assertEqual(stored["Price"], "0")       # the column's DEFAULT 0
        self.assertIsNone(stored["Edition"])          # nullable, not given
        c.shot("products")
        row.find_element(By.TAG_NAME, "a").click()
        c.drawn("row")
        c.shot("row")
        d.find_element(By.LINK_TEXT, "Delete").click()
        c.drawn("review")
        self.assertIn("(deleted)", text_of(d, "ol.changes"))
        press(d, "#apply")
        wait(d, lambda d: "Applied 1" in text_of(d, "#outcome"))
        self.assertIsNone(self.product(product_id))
        self.__class__.new_product = product_id

    def test_7_history_shows_every_change(self):
        c = self.a
        d = c.driver
        c.go("#/history", "history")
        entries = [e.text for e in d.find_elements(By.CSS_SELECTOR, "li.entry")]
        ops = [e.split("\n")[0] for e in entries]
        self.assertTrue(any("update License" in o for o in ops), ops)
        self.assertEqual(sum("update Product" in o for o in ops), 3, ops)  # a, a, then b's re-apply
        self.assertTrue(any("insert Product" in o for o in ops), ops)
        self.assertTrue(any("delete Product" in o for o in ops), ops)
        self.assertIn("Extended by the console", "\n".join(entries))
        self.assertIn("→", entries[0])
        c.shot("history")
        choose(d, "#h-table", "Product")
        wait(d, lambda d: all("Product" in e.text.split("\n")[0] for e in d.find_elements(By.CSS_SELECTOR, "li.entry")))
        # A row's page links to its own history.
        c.go('#/row/Company/{"CompanyID":1}', "row")
        c.go("#/products", "products")
        d.find_element(By.XPATH, "//tr/td/a[normalize-space()='1']").click()
        c.drawn("row")
        d.find_element(By.LINK_TEXT, "History of this row").click()
        c.drawn("history")
        rows = d.find_elements(By.CSS_SELECTOR, "li.entry")
        self.assertEqual(len(rows), 3)
        self.assertTrue(all('{"ProductID":1}' in r.text for r in rows))

    def test_8_other_views_and_phone_width(self):
        c = self.a
        for view in ("companies", "settings", "view"):
            c.go(f"#/{view}", view)
            c.shot(view)
        c.driver.set_window_size(390, 844)
        c.go("#/licences", "licences")
        c.shot("licences-phone")
        c.go(f"#/licence/{self.guid}", "licence")
        c.shot("licence-phone")
        c.driver.set_window_size(1280, 800)

    def test_8a_webhooks_page_adds_an_endpoint_sends_a_test_and_removes_it(self):
        c = self.a
        d = c.driver
        received = []

        class Receiver(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                received.append((self.headers.get("Quarn-Event-Type"), self.rfile.read(int(self.headers["Content-Length"]))))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass
        server = http.server.HTTPServer(("127.0.0.1", 0), Receiver)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            c.go("#/webhooks", "webhooks")
            retried(lambda: css(d, "#w-url").send_keys(f"http://127.0.0.1:{server.server_port}/hook"))
            retried(lambda: css(d, "#w-events").send_keys("license.updated, company.deleted" + Keys.ENTER))
            wait(d, lambda d: d.find_elements(By.ID, "webhook-secret"))
            self.assertIn("whsec_", text_of(d, "#webhook-secret"))
            self.assertIn("license.updated, company.deleted", text_of(d, "#webhook-endpoints"))
            c.shot("webhooks")
            press(d, "#webhook-endpoints button")  # Send a test
            wait(d, lambda d: "HTTP 204" in text_of(d, "#message"))
            self.assertEqual([t for t, _ in received], ["webhook.test"])
            wait(d, lambda d: "webhook.test" in text_of(d, "#webhook-attempts"))
            # Drawn again, the page shows the secret no more.
            c.go("#/licences", "licences")
            c.go("#/webhooks", "webhooks")
            self.assertNotIn("whsec_", d.execute_script("return document.body.innerText"))
            press(d, "#webhook-endpoints button:nth-of-type(2)")  # Remove
            wait(d, lambda d: "removed" in text_of(d, "#message"))
            self.assertEqual(d.find_elements(By.CSS_SELECTOR, "#webhook-endpoints tbody tr"), [])
        finally:
            server.shutdown()

    def test_9_expired_session_keeps_the_edit_then_logout(self):
        c = self.a
        d = c.driver
        c.allowed_network.add(403)
        self.edit_product(c, 2, "77.5", submit=False)
        css(d, "input[name=Price]").send_keys(Keys.ENTER)
        c.drawn("review")
        # The session ends behind the page's back (as after 20 idle minutes or a restart).
        status, _, _ = self.service.call("rest/CloseSession/", session=c.session())
        self.assertEqual(status, 200)
        press(d, "#apply")
        wait(d, lambda d: d.find_elements(By.ID, "login-message"))
        self.assertIn("session has ended", text_of(d, "#login-message"))
        c.shot("session-expired")
        c.login()
        wait(d, lambda d: not d.find_elements(By.CSS_SELECTOR, ".login-layer"))
        self.assertIn("77.5", text_of(d, "ol.changes"))  # the edit survived
        press(d, "#apply")
        wait(d, lambda d: "Applied 1" in text_of(d, "#outcome"))
        self.assertEqual(self.product(2)["Price"], "77.5")

        session = c.session()
        press(d, "#logout")
        wait(d, lambda d: d.find_elements(By.ID, "login-password"))
        self.assertIsNone(c.session())
        status, _, reply = self.service.call("rest/TServerMethods1/GetSettings", session=session)
        self.assertEqual(status, 403, reply)  # CloseSession ended it at the service


class ConsoleOverHttps(unittest.TestCase):
    """The console on the HTTPS port: its calls share kept connections rather than paying a
    TLS handshake each (the plain port closes after every reply, as the original protocol has
    it)."""

    def test_calls_reuse_their_connections(self):
        folder = tempfile.mkdtemp(prefix="quarn-console-https-")
        service = console = None
        try:
            cert, key = os.path.join(folder, "server.crt"), os.path.join(folder, "server.key")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-days", "2", "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                           check=True, capture_output=True)
            os.chmod(key, 0o600)
            db = os.path.join(folder, "Console.sdb")
            cs.kept_demo_db(SOURCE_DIR, BUILD_DIR, LICENCES, db)
            https_port = cs.quarn_service.free_port()
            service = cs.Service(BUILD_DIR, db, extra_settings=f"HttpsPort={https_port}\nCertificateFile={cert}\n"
                                                               f"PrivateKeyFile={key}\n")
            cs.quarn_service.wait_listening(https_port, service.proc)
            # The certificate is made here: the browser is told not to check it.
            console = Console(service, url=f"https://127.0.0.1:{https_port}/ds_manager/", network_log=True,
                              extra_args=("--ignore-certificate-errors",))
            console.open("#/licences")
            console.login()
            console.drawn("licences")
            for fragment, drawn in (("#/products", "products"), ("#/history", "history"),
                                    ('#/row/Company/{"CompanyID":1}', "row")):
                console.go(fragment, drawn)
            replies = []
            for entry in console.driver.get_log("performance"):
                message = json.loads(entry["message"])["message"]
                if message["method"] == "Network.responseReceived":
                    response = message["params"]["response"]
                    if response["url"].startswith(console.url):
                        replies.append((response.get("connectionId"), response.get("connectionReused")))
            connections = {connection for connection, _ in replies}
            reused = sum(1 for _, again in replies if again)
            print(f"  {len(replies)} replies over HTTPS on {len(connections)} connection(s), {reused} on a "
                  "connection used before", file=sys.stderr)
            self.assertGreaterEqual(len(replies), 6, replies)
            self.assertLess(len(connections), len(replies) / 2, replies)
            self.assertGreater(reused, len(replies) / 2, replies)
            self.assertEqual(console.errors(), [], "errors in the browser console")
        finally:
            if console:
                console.close()
            if service:
                service.stop()
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
