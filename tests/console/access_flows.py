#!/usr/bin/python3
"""The console by keyboard, in the dark and in another language, in headless Chromium against
the real service: the login and the question before logging out are modal dialogs (Tab stays
inside, Escape answers them as they allow), the skip link comes first, a new view's heading
takes the focus and the document's title names the view, dark mode (the system's choice,
emulated) passes axe-core's contrast check, and in a German browser dates are shown in the
German form and entered in it, and stored as the column holds them (checked with sqlite3).
Every view drawn is checked by axe-core as in every flow (browser_flows.Console.drawn).

Usage: access_flows.py <source dir> <build dir>"""
import os
import sqlite3
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_service as cs  # noqa: E402
from browser_flows import ServiceFlows, css, press, text_of, wait  # noqa: E402

from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

SOURCE_DIR, BUILD_DIR = sys.argv[1], sys.argv[2]
LICENCES = 10000

FOCUSED = """const e = document.activeElement;
  return e ? [e.tagName.toLowerCase(), e.id || '', e.textContent.trim().slice(0, 40), !!e.closest('dialog[open]')] : null"""


def focused(driver):
    return driver.execute_script(FOCUSED)


def keys(driver, *sequence):
    ActionChains(driver).send_keys(*sequence).perform()


def back_tab(driver, times=1):
    chain = ActionChains(driver).key_down(Keys.SHIFT)
    for _ in range(times):
        chain = chain.send_keys(Keys.TAB)
    chain.key_up(Keys.SHIFT).perform()


def luminance(rgb):
    """WCAG's relative luminance of 'rgb(r, g, b)'."""
    def channel(c):
        c /= 255
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (int(x) for x in rgb[rgb.index("(") + 1:rgb.index(")")].split(",")[:3])
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b)


class AccessFlows(ServiceFlows):
    @classmethod
    def setUpClass(cls):
        cls.folder = cls.make_folder("quarn-console-access-")
        cls.db = cls.demo_database(cls.folder, LICENCES)
        cls.service = cls.start_service(cls.db)

    def console(self, **browser):
        return self.open_console(self.service, **browser)

    def first_guid(self):
        with sqlite3.connect(self.db) as db:
            return db.execute("SELECT LicenseGUID FROM License WHERE ExpiresOn IS NOT NULL ORDER BY rowid LIMIT 1").fetchone()[0]

    def test_1_keyboard(self):
        c = self.console()
        d = c.driver
        c.open("#/licences")
        wait(d, lambda d: d.find_elements(By.ID, "login-password"))
        self.assertTrue(d.execute_script("return document.querySelector('dialog.login-layer').matches(':modal')"))
        cs.assert_accessible(d, BUILD_DIR, "the login")

        # Tab and Shift+Tab go round the dialog's controls and never reach the page behind it.
        self.assertEqual(focused(d)[1], "login-user")
        seen = []
        for _ in range(7):
            keys(d, Keys.TAB)
            now = focused(d)
            self.assertTrue(now[3], f"Tab left the login dialog: {now}")
            seen.append(now[1] or now[2])
        self.assertEqual(seen[:4], ["login-password", "Log in", "login-user", "login-password"])
        css(d, "#login-user").click()
        back_tab(d)
        self.assertEqual(focused(d)[2], "Log in", "Shift+Tab from the first control goes to the last")
        back_tab(d, 3)
        self.assertEqual(focused(d)[2], "Log in")

        # Without a session Escape does not dismiss it, not even twice (Chromium closes a dialog
        # whose Escape was refused twice; the page shows it again).
        for _ in range(3):
            keys(d, Keys.ESCAPE)
        self.assertTrue(d.execute_script("const l = document.querySelector('dialog.login-layer'); return !!l && l.open && l.matches(':modal')"))

        c.login()
        c.drawn("licences")
        wait(d, lambda d: focused(d)[:2] == ["h2", "licences-title"])
        self.assertEqual(d.title, "Licences – Quarnhub console")

        # The skip link is the first thing Tab reaches, and goes to the view's heading.
        # Before the views' links: Shift+Tab from the first of them reaches it.
        d.execute_script("document.querySelector('header nav a').focus()")
        back_tab(d)
        self.assertEqual(focused(d)[2], "Skip to content")
        self.assertTrue(d.execute_script("return document.activeElement === document.querySelector('a[href], button, input, select, [tabindex]')"),
                        "nothing focusable before it")
        c.shot("skip-link")
        keys(d, Keys.ENTER)
        self.assertEqual(focused(d)[:2], ["h2", "licences-title"])

        # Every view change moves the focus to the new heading and names the view in the title.
        for link, drawn, heading in [("Start", "start", "What needs attention"), ("Companies", "companies", "Companies"),
                                     ("History", "history", "Change history"), ("Licences", "licences", "Licences")]:
            d.execute_script("document.body.dataset.drawn = ''")
            press(d, f"header nav a[href='#/{drawn}']")
            c.drawn(drawn)
            wait(d, lambda d: focused(d)[0] == "h2")
            self.assertEqual(focused(d)[2], heading, link)
            self.assertEqual(d.title, f"{heading} – Quarnhub console")
        guid = self.first_guid()
        c.go(f"#/licence/{guid}", "licence")
        self.assertEqual(focused(d)[0], "h2")
        self.assertEqual(d.title, f"Licence {guid} – Quarnhub console")
        d.back()
        c.drawn("licences")
        wait(d, lambda d: focused(d)[:2] == ["h2", "licences-title"])

        # A form being filled in: logging out asks in a modal dialog. Tab stays in it, Escape
        # means "Stay" and gives the focus back to Log out.
        c.go(f'#/edit/License/{{"LicenseGUID":"{guid}"}}', "edit")
        field = css(d, "[name=Notes]")
        field.send_keys(" (typed)")
        press(d, "#logout")
        wait(d, lambda d: d.find_elements(By.CSS_SELECTOR, "dialog.leave-layer[open]"))
        self.assertTrue(d.execute_script("return document.querySelector('dialog.leave-layer').matches(':modal')"))
        cs.assert_accessible(d, BUILD_DIR, "the question before logging out")
        self.assertEqual(focused(d)[1], "leave-stay")
        for want in ["leave-confirm", "leave-stay", "leave-confirm"]:
            keys(d, Keys.TAB)
            self.assertEqual(focused(d)[1], want)
        keys(d, Keys.ESCAPE)
        wait(d, lambda d: not d.find_elements(By.CSS_SELECTOR, ".leave-layer"))
        self.assertEqual(focused(d)[1], "logout")
        self.assertTrue(c.session())

        # Logging out after all: the login comes back, and cannot be dismissed.
        press(d, "#logout")
        wait(d, lambda d: d.find_elements(By.CSS_SELECTOR, "dialog.leave-layer[open]"))
        press(d, "#leave-confirm")
        wait(d, lambda d: "logged out" in text_of(d, ".login-layer"))
        keys(d, Keys.ESCAPE)
        self.assertTrue(d.find_elements(By.CSS_SELECTOR, "dialog.login-layer[open]"))
        self.assertTrue(focused(d)[3])

    def test_2_dark_mode(self):
        c = self.console()
        d = c.driver
        d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        c.open("#/licences")
        wait(d, lambda d: d.find_elements(By.ID, "login-password"))
        cs.assert_accessible(d, BUILD_DIR, "the login, dark", only=["color-contrast"])
        c.login()
        c.drawn("licences")  # every rule, contrast included, on each view drawn
        c.go("#/start", "start")
        background = d.execute_script("return getComputedStyle(document.documentElement).backgroundColor")
        self.assertLess(luminance(background), 0.05, f"a dark background: {background}")
        guid = self.first_guid()
        c.go(f"#/licence/{guid}", "licence")
        c.go(f'#/edit/License/{{"LicenseGUID":"{guid}"}}', "edit")
        css(d, "[name=Seats]").send_keys("x")  # a field refused: its message in the dark too
        press(d, "#edit-form button[type=submit]")
        wait(d, lambda d: d.find_elements(By.CSS_SELECTOR, ".field-error"))
        cs.assert_accessible(d, BUILD_DIR, "a refused field, dark")
        c.shot("dark-edit")
        c.go("#/history", "history")
        c.go("#/companies", "companies")
        c.shot("dark-companies")

    def test_3_dates_in_german(self):
        c = self.console(env={"LANGUAGE": "de", "LANG": "de_DE.UTF-8"})
        d = c.driver
        self.assertEqual(d.execute_script("return navigator.language"), "de-DE")
        with sqlite3.connect(self.db) as db:
            guid, issued, expires = db.execute(
                "SELECT LicenseGUID, IssuedOn, ExpiresOn FROM License WHERE ExpiresOn IS NOT NULL ORDER BY rowid LIMIT 1").fetchone()
        c.open("#/licences")
        c.login()
        c.drawn("licences")
        c.go(f"#/licence/{guid}", "licence")
        y, m, day = (int(x) for x in expires.split("-"))
        shown = d.execute_script("""
            const t = [...document.querySelectorAll('dl.fields time')].find((e) => e.getAttribute('datetime') === arguments[0]);
            return t ? [t.textContent, t.title] : null""", expires)
        self.assertEqual(shown, [f"{day}.{m}.{y}", expires], "the German form, the stored text as its title")

        # The date input takes the German order (day, month, year); the column gets YYYY-MM-DD.
        c.go(f'#/edit/License/{{"LicenseGUID":"{guid}"}}', "edit")
        field = css(d, "[name=ExpiresOn]")
        self.assertEqual(field.get_attribute("type"), "date")
        self.assertIn("1.2.2028", text_of(d, f"#{field.get_attribute('id')}-hint"))
        field.click()
        keys(d, Keys.HOME)
        keys(d, "03", "11", "2031")
        self.assertEqual(field.get_attribute("value"), "2031-11-03")
        press(d, "#edit-form button[type=submit]")
        c.drawn("review")
        press(d, "#apply")
        wait(d, lambda d: "Applied 1" in text_of(d, "#outcome"))
        with sqlite3.connect(self.db) as db:
            stored = db.execute("SELECT IssuedOn, ExpiresOn, typeof(ExpiresOn) FROM License WHERE LicenseGUID = ?", (guid,)).fetchone()
        self.assertEqual(stored, (issued, "2031-11-03", "text"))
        c.shot("german-dates")

    def test_4_first_screen_before_the_whole_list(self):
        # On a slow line (emulated) the list's first screen comes from a small read and is shown,
        # inert, while the whole list is still on its way; then the whole list replaces it.
        c = self.console(network_log=True)
        d = c.driver
        c.open("#/licences")
        c.login()
        c.drawn("licences")
        d.execute_cdp_cmd("Network.enable", {})
        d.execute_cdp_cmd("Network.emulateNetworkConditions",
                          {"offline": False, "latency": 100, "downloadThroughput": 250000, "uploadThroughput": 250000})
        d.refresh()
        wait(d, lambda d: " of …" in text_of(d, "#licence-count"))
        first = d.execute_script("""
            const rows = [...document.querySelectorAll('table.grid tbody tr:not(.spacer)')];
            return [rows.length, rows.map((r) => r.querySelector('td a').textContent), !!document.querySelector('#main section[inert]'),
                    performance.getEntriesByType('resource').some((r) => r.name.endsWith('/GetLicenses') && r.responseEnd > 0)]""")
        self.assertGreater(first[0], 10)
        self.assertTrue(first[2], "the first screen waits, inert, for the whole list")
        self.assertFalse(first[3], "shown before the whole list has arrived")
        with sqlite3.connect(self.db) as db:
            stored = [r[0] for r in db.execute(f"SELECT * FROM License LIMIT {first[0]}")]  # as GetLicenses lists them
        self.assertEqual(first[1], stored, "the first licences of the list, in its order")
        c.shot("first-screen")
        c.drawn("licences", timeout=120)
        d.execute_cdp_cmd("Network.emulateNetworkConditions",
                          {"offline": False, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})
        self.assertEqual(text_of(d, "#licence-count"), f"{LICENCES} of {LICENCES}")
        self.assertFalse(d.find_elements(By.CSS_SELECTOR, "#main section[inert]"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
