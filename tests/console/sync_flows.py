#!/usr/bin/python3
"""The console kept current from the change history, in headless Chromium against the real
service: an edit applied shows in the list (and its search) without the licences being read
again, a second browser session's change arrives on Refresh the same way, and a write of another
program (sqlite3) makes Refresh read the licences whole. The requests are counted from the
page's own resource timing.

Usage: sync_flows.py <source dir> <build dir>"""
import os
import sqlite3
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_flows import Console, ServiceFlows, css, press, text_of, wait  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

SOURCE_DIR, BUILD_DIR = sys.argv[1], sys.argv[2]
LICENCES = 2000


def requests(console, method):
    """How many requests of that operation the page has made since it was opened."""
    return console.driver.execute_script(
        "return performance.getEntriesByType('resource').filter((e) => e.name.includes('/TServerMethods1/' + arguments[0] + '/')"
        " || e.name.endsWith('/TServerMethods1/' + arguments[0])).length", method)


def opened(console, fragment=""):
    console.open(fragment)
    # Room for every request of the flow in the page's resource timing (250 by default).
    console.driver.execute_script("performance.setResourceTimingBufferSize(100000)")


def edit_notes(console, guid, notes):
    """Puts a new Notes on the licence from its page and applies it."""
    d = console.driver
    console.go(f"#/licence/{guid}", "licence")
    d.find_element(By.LINK_TEXT, "Edit").click()
    console.drawn("edit")
    box = css(d, "[name='Notes-null']")
    if box.is_selected():  # a licence without notes
        box.click()
        wait(d, lambda d: not css(d, "[name='Notes-null']").is_selected())
    field = d.find_element(By.NAME, "Notes")
    field.clear()
    field.send_keys(notes + Keys.ENTER)
    console.drawn("review")
    press(d, "#apply")
    wait(d, lambda d: "Applied 1" in text_of(d, "#outcome"))


def to_list(console):
    if console.driver.execute_script("return location.hash") != "#/licences":
        console.go("#/licences", "licences")


def found(console, text):
    """The licences a search of the list keeps, as its count's text; the search is cleared."""
    d = console.driver
    to_list(console)
    search = css(d, "#search")
    search.send_keys(text)
    wait(d, lambda d: not text_of(d, "#licence-count").startswith(f"{LICENCES} of"))
    count = text_of(d, "#licence-count")
    search.clear()
    search.send_keys(Keys.SPACE, Keys.BACKSPACE)
    wait(d, lambda d: text_of(d, "#licence-count").startswith(f"{LICENCES} of"))
    return count


def refreshed(console):
    console.driver.execute_script("document.body.dataset.drawn = ''")
    press(console.driver, "#refresh")
    console.drawn("licences")


class SyncFlows(ServiceFlows):
    @classmethod
    def setUpClass(cls):
        cls.folder = cls.make_folder("quarn-console-sync-")
        cls.db = cls.demo_database(cls.folder, LICENCES)
        with sqlite3.connect(cls.db) as db:
            cls.guids = [r[0] for r in db.execute("SELECT LicenseGUID FROM License ORDER BY rowid LIMIT 3 OFFSET 7")]
        cls.service = cls.start_service(cls.db)
        cls.a = cls.open_console(cls.service)

    def test_1_an_edit_shows_in_the_list_without_reading_the_licences_again(self):
        a = self.a
        opened(a, "#/licences")
        a.login()
        a.drawn("licences")
        self.assertEqual(requests(a, "GetLicenses"), 1)
        self.assertGreaterEqual(requests(a, "GetSyncState"), 1)
        edit_notes(a, self.guids[0], "Followed edit one")
        self.assertEqual(found(a, "followed edit one"), f"1 of {LICENCES}")
        a.go(f"#/licence/{self.guids[0]}", "licence")
        self.assertIn("Followed edit one", text_of(a.driver, "dl.fields"))
        self.assertEqual(requests(a, "GetLicenses"), 1, "the licences were not read again")
        self.assertGreaterEqual(requests(a, "GetChangeHistory"), 1)

    def test_2_a_second_sessions_change_arrives_on_refresh(self):
        a = self.a
        b = Console(self.service)
        try:
            b.open("#/licences")
            b.login()
            b.drawn("licences")
            edit_notes(b, self.guids[1], "Changed in session B")
            self.assertEqual(b.errors(), [])
        finally:
            b.close()
        self.assertEqual(found(a, "changed in session b"), f"0 of {LICENCES}", "not yet: nothing asked")
        refreshed(a)
        self.assertEqual(found(a, "changed in session b"), f"1 of {LICENCES}")
        self.assertEqual(requests(a, "GetLicenses"), 1, "the licences were not read again")

    def test_3_another_programs_write_makes_refresh_read_the_licences_whole(self):
        a = self.a
        with sqlite3.connect(self.db, timeout=10) as db:
            db.execute("UPDATE License SET Notes = 'Written by sqlite3' WHERE LicenseGUID = ?", (self.guids[2],))
        to_list(a)
        refreshed(a)
        self.assertEqual(requests(a, "GetLicenses"), 2)
        self.assertIn("Read again in full", text_of(a.driver, "#message"))
        self.assertEqual(found(a, "written by sqlite3"), f"1 of {LICENCES}")
        # The copy read again is followed again.
        edit_notes(a, self.guids[2], "Followed after the reread")
        self.assertEqual(found(a, "followed after the reread"), f"1 of {LICENCES}")
        self.assertEqual(requests(a, "GetLicenses"), 2)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
