#!/usr/bin/python3
"""The console with personal accounts, in headless Chromium against the real service: the
header names the login and its role, a reader is offered no control to change anything, an
administrator adds an account on the Accounts page, that person changes their own password
and makes a token shown once, which then reads over Bearer.

Usage: accounts_flows.py <source dir> <build dir>"""
import base64
import os
import sys
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_flows import ServiceFlows, css, press, text_of, wait  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402

SOURCE_DIR, BUILD_DIR = sys.argv[1], sys.argv[2]


class AccountFlows(ServiceFlows):
    @classmethod
    def setUpClass(cls):
        cls.folder = cls.make_folder("quarn-console-accounts-")
        cls.service = cls.start_service(cls.demo_database(cls.folder, 200),
                                        users=[("rita", "reader"), ("ada", "administrator")])
        cls.a = cls.open_console(cls.service)

    def log_in(self, user, password):
        a = self.a
        a.open("#/licences")
        a.driver.execute_script("sessionStorage.clear()")
        a.driver.refresh()
        a.login(user, password)
        a.drawn("licences")

    def test_1_a_reader_is_offered_nothing_that_changes_data(self):
        a = self.a
        self.log_in("rita", "rita-pw")
        self.assertEqual(text_of(a.driver, "header .user"), "rita (reader)")
        self.assertEqual(a.driver.find_elements(By.LINK_TEXT, "New licence"), [])
        self.assertEqual(a.driver.find_elements(By.LINK_TEXT, "Accounts"), [])
        guid = a.driver.execute_script("return document.querySelector('.scroller a').getAttribute('href')")
        a.go(guid, "licence")
        for label in ("Edit", "Delete", "New usage record"):
            self.assertEqual(a.driver.find_elements(By.LINK_TEXT, label), [], label)
        self.assertTrue(a.driver.find_elements(By.LINK_TEXT, "History of this row"))
        a.go("#/companies", "companies")
        self.assertEqual(a.driver.find_elements(By.LINK_TEXT, "New row"), [])
        a.shot("accounts-reader-licence")

    def test_2_an_administrator_adds_an_account_who_changes_their_password_and_makes_a_token(self):
        a = self.a
        d = a.driver
        self.log_in("ada", "ada-pw")
        self.assertEqual(text_of(d, "header .user"), "ada (administrator)")
        a.go("#/accounts", "accounts")
        css(d, "#acc-name").send_keys("sam")
        css(d, "#acc-password").send_keys("sam-pw")
        d.execute_script("document.getElementById('acc-role').value = 'editor'")
        d.execute_script("document.body.dataset.drawn = ''")
        press(d, "#new-account button[type=submit]")
        a.drawn("accounts")
        wait(d, lambda d: "sam" in text_of(d, "#main table"))
        self.assertIn("Account sam added.", text_of(d, "#message"))
        a.shot("accounts-page")

        self.log_in("sam", "sam-pw")
        self.assertEqual(text_of(d, "header .user"), "sam (editor)")
        self.assertTrue(d.find_elements(By.LINK_TEXT, "New licence"))
        a.go("#/account", "account")
        css(d, "#tok-name").send_keys("nightly")
        d.execute_script("document.body.dataset.drawn = ''")
        press(d, "#new-token-form button[type=submit]")
        a.drawn("account")
        token = wait(d, lambda d: d.execute_script("const c = document.querySelector('#new-token code'); return c && c.textContent"))
        self.assertTrue(token.startswith("qh_"), token)
        a.shot("accounts-new-token")
        request = urllib.request.Request(self.service.rest + "GetSettings", headers={"Authorization": "Bearer " + token})
        with urllib.request.urlopen(request) as reply:
            self.assertEqual(reply.status, 200)
        # Shown once: drawn again, the page lists the token without it.
        a.go("#/licences", "licences")
        a.go("#/account", "account")
        self.assertIn("nightly", text_of(d, "#main table"))
        self.assertNotIn(token, d.execute_script("return document.body.innerHTML"))

        css(d, "#pw-current").send_keys("sam-pw")
        css(d, "#pw-new").send_keys("sam-pw2")
        css(d, "#pw-again").send_keys("sam-pw2")
        press(d, "#my-password button[type=submit]")
        wait(d, lambda d: d.find_elements(By.ID, "login-password"))
        self.assertIn("log in with the new one", text_of(d, ".login-layer"))
        old = base64.b64encode(b"sam:sam-pw").decode()
        a.allowed_network.add(403)
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(urllib.request.Request(self.service.rest + "GetSettings",
                                                          headers={"Authorization": "Basic " + old}))
        self.assertEqual(refused.exception.code, 403)
        a.login("sam", "sam-pw2")
        a.drawn("account")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
