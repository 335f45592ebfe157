#!/usr/bin/python3
"""What the browser console writes, in headless Chromium against the real service, checked in
the database file itself: an edit of one column leaves every other column exactly as stored
(rows made beforehand with sqlite3 hold text that is not UTF-8, the largest and smallest
integers, REALs 0.1 and 1e300, blobs, NULLs and the empty text); wrong input is refused beside
its field and nothing of it is stored; a licence is deleted with its usage records in one
Apply, and a refused delete is said in words; waiting changes and an edited form come back
after a reload, and leaving asks first; a conflict keeps the columns that did not conflict, and
a row deleted meanwhile is shown as such and can be inserted again.

Usage: writing_flows.py <source dir> <build dir>"""
import os
import sqlite3
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_service as cs  # noqa: E402
from browser_flows import Console, ServiceFlows, css, press, text_of, wait  # noqa: E402

from selenium.common.exceptions import NoAlertPresentException, TimeoutException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

SOURCE_DIR, BUILD_DIR = sys.argv[1], sys.argv[2]
LICENCES = 200

MUELLER = bytes.fromhex("4dfc6c6c6572")       # "Müller" in Windows-1252: not UTF-8
NOTE = bytes.fromhex("4e6f746520a7203130")     # "Note § 10" in Windows-1252
SIGNATURE = bytes([0, 255, 1, 2, 0x80, 0])
BIG, SMALL = 2 ** 63 - 1, -(2 ** 63)
FIXTURE_GUID = "{00000000-0000-4000-8000-00000000F1F1}"
FIXTURE_COMPANY = 90001
FIXTURE_PRODUCTS = (90001, 90002)
FIXTURE_STAT = 90001


def fixture(db):
    """The rows of every kind of value, written with sqlite3 before the service starts."""
    with sqlite3.connect(db) as c:
        c.execute("INSERT INTO Company (CompanyID, Name, Street, PostalCode, City, Country, Email, Phone, CreatedOn) "
                  "VALUES (?, CAST(? AS TEXT), NULL, '', 'Basel', 'CH', NULL, '', '2024-01-31')", (FIXTURE_COMPANY, MUELLER))
        c.execute("INSERT INTO Product (ProductID, Name, Edition, Version, Price) VALUES (?, 'Fixture Tenth', '', '1.0', 0.1)",
                  (FIXTURE_PRODUCTS[0],))
        c.execute("INSERT INTO Product (ProductID, Name, Edition, Version, Price) VALUES (?, 'Fixture Huge', NULL, '1.0', 1e300)",
                  (FIXTURE_PRODUCTS[1],))
        c.execute("INSERT INTO License (LicenseGUID, CompanyID, ProductID, LicenseKey, Seats, IssuedOn, ExpiresOn, Active, Notes, Signature) "
                  "VALUES (?, ?, ?, CAST(? AS TEXT), ?, '2026-01-01', NULL, 1, CAST(? AS TEXT), ?)",
                  (FIXTURE_GUID, FIXTURE_COMPANY, FIXTURE_PRODUCTS[0], MUELLER + b"-KEY", BIG, NOTE, SIGNATURE))
        c.execute("INSERT INTO LicenseStat (StatID, LicenseGUID, MachineName, LastSeen, LaunchCount, UsageHours, ClientVersion) "
                  "VALUES (?, ?, 'WS-FIXTURE', '2026-01-02T03:04:05', ?, 1e300, NULL)", (FIXTURE_STAT, FIXTURE_GUID, SMALL))


class Database:
    """The service's database file, read beside it (every value with its storage class)."""

    def __init__(self, path):
        self.path = path

    def rows(self, sql, *args):
        for attempt in range(100):
            try:
                c = sqlite3.connect(f"file:{self.path}?mode=ro", uri=True, timeout=10)
                try:
                    c.text_factory = bytes
                    return c.execute(sql, args).fetchall()
                finally:
                    c.close()
            except sqlite3.OperationalError as e:
                if "locked" not in str(e) or attempt == 99:
                    raise
                time.sleep(0.05)

    def row(self, table, key, value):
        """{column: (storage class, value)} of one row, or None."""
        columns = [r[1].decode() for r in self.rows(f"PRAGMA table_info({table})")]
        parts = ", ".join(f"typeof({c}), {c}" for c in columns)
        found = self.rows(f"SELECT {parts} FROM {table} WHERE {key} = ?", value)
        if not found:
            return None
        r = found[0]
        return {c: (r[2 * k].decode(), r[2 * k + 1]) for k, c in enumerate(columns)}

    def count(self, sql, *args):
        return self.rows(sql, *args)[0][0]


def set_field(driver, name, value):
    """Gives a field a value as the page's own input events would (date inputs and pickers included)."""
    driver.execute_script("""
        const e = document.querySelector(`#edit-form [name="${arguments[0]}"], #edit-form .picker[data-name="${arguments[0]}"]`);
        if (e.type === 'checkbox') e.checked = arguments[1]; else e.value = arguments[1];
        e.dispatchEvent(new Event('input', {bubbles: true}));""", name, value)


def null_box(driver, name, checked):
    """Checks or clears the NULL box of a field."""
    box = css(driver, f"[name='{name}-null']")
    if box.is_selected() != checked:
        box.click()
        wait(driver, lambda d: css(d, f"[name='{name}-null']").is_selected() == checked)


def field_error(driver, name):
    return driver.execute_script("""
        const e = document.querySelector(`#edit-form [name="${arguments[0]}"]`);
        const box = e && e.closest('.field').querySelector('.field-error');
        return box ? box.textContent : '';""", name)


class WritingFlows(ServiceFlows):
    @classmethod
    def setUpClass(cls):
        cls.folder = cls.make_folder("quarn-console-writing-")
        db = cls.demo_database(cls.folder, LICENCES)
        fixture(db)
        cls.db = Database(db)
        cls.service = cls.start_service(db)
        cls.a = cls.open_console(cls.service)
        cls.a.open("#/licences")
        cls.a.login()
        cls.a.drawn("licences")

    def edit(self, console, table, key, drawn="edit"):
        console.go(f"#/edit/{table}/{key}", drawn)

    def submit_and_apply(self, console, applied):
        d = console.driver
        press(d, "#edit-form button[type=submit]")
        console.drawn("review")
        press(d, "#apply")
        wait(d, lambda d: f"Applied {applied}" in text_of(d, "#outcome"))

    def test_1_an_edit_of_one_column_keeps_every_other_column_as_stored(self):
        a = self.a
        d = a.driver
        cases = [  # table, key column, key, the column edited, its new text, what is stored
            ("Company", "CompanyID", FIXTURE_COMPANY, "City", "Zürich", ("text", "Zürich".encode())),
            ("License", "LicenseGUID", FIXTURE_GUID, "IssuedOn", "2026-02-01", ("text", b"2026-02-01")),
            ("Product", "ProductID", FIXTURE_PRODUCTS[0], "Version", "1.1", ("text", b"1.1")),
            ("Product", "ProductID", FIXTURE_PRODUCTS[1], "Version", "2.0", ("text", b"2.0")),
        ]
        for table, key_column, key, column, text, stored in cases:
            with self.subTest(table=table, key=key):
                before = self.db.row(table, key_column, key)
                key_json = f'{{"{key_column}":{key if isinstance(key, int) else chr(34) + key + chr(34)}}}'
                self.edit(a, table, key_json)
                set_field(d, column, text)
                self.submit_and_apply(a, 1)
                after = self.db.row(table, key_column, key)
                self.assertEqual(after[column], stored)
                del before[column], after[column]
                self.assertEqual(after, before, "every other column exactly as it was")
        stored = self.db.row("Company", "CompanyID", FIXTURE_COMPANY)
        self.assertEqual(stored["Name"], ("text", MUELLER))
        self.assertEqual(stored["Phone"], ("text", b""))
        licence = self.db.row("License", "LicenseGUID", FIXTURE_GUID)
        self.assertEqual(licence["Seats"], ("integer", BIG))
        self.assertEqual(licence["Signature"], ("blob", SIGNATURE))
        self.assertEqual(licence["Notes"], ("text", NOTE))
        self.assertEqual(self.db.row("Product", "ProductID", FIXTURE_PRODUCTS[0])["Price"], ("real", 0.1))
        self.assertEqual(self.db.row("Product", "ProductID", FIXTURE_PRODUCTS[1])["Price"], ("real", 1e300))

        # A usage record (read through its licence): the smallest integer, 1e300 and a NULL stay.
        before = self.db.row("LicenseStat", "StatID", FIXTURE_STAT)
        a.go(f'#/edit/LicenseStat/{{"StatID":{FIXTURE_STAT}}}?licence={FIXTURE_GUID}', "edit")
        set_field(d, "MachineName", "WS-RENAMED")
        self.submit_and_apply(a, 1)
        after = self.db.row("LicenseStat", "StatID", FIXTURE_STAT)
        self.assertEqual(after.pop("MachineName"), ("text", b"WS-RENAMED"))
        before.pop("MachineName")
        self.assertEqual(after, before)
        self.assertEqual(after["LaunchCount"], ("integer", SMALL))

    def test_2_wrong_input_is_refused_beside_its_field(self):
        a = self.a
        d = a.driver
        guid = self.db.rows("SELECT LicenseGUID FROM License WHERE LicenseGUID <> ? ORDER BY 1 LIMIT 1", FIXTURE_GUID)[0][0].decode()
        key = f'{{"LicenseGUID":"{guid}"}}'
        before = self.db.row("License", "LicenseGUID", guid)
        self.edit(a, "License", key)
        cases = [  # field, text, part of the message beside it
            ("Seats", "99999999999999999999", "Out of range"),  # was stored wrapped
            ("Seats", "abc", "whole number"),
            ("Seats", "", "NOT NULL"),
            ("LicenseKey", "", "NOT NULL"),                    # was stored as ''
            ("CompanyID", "1.5", "whole number"),
        ]
        for name, text, message in cases:
            with self.subTest(field=name, text=text):
                set_field(d, name, text)
                press(d, "#edit-form button[type=submit]")
                wait(d, lambda d: message in field_error(d, name))
                self.assertEqual(d.execute_script("return document.body.dataset.drawn"), "edit")
                self.assertIn("(0)", text_of(d, "header nav"))
                set_field(d, name, str(before[name][1].decode() if isinstance(before[name][1], bytes) else before[name][1]))
        a.shot("edit-refused")
        self.assertEqual(css(d, "[name=ExpiresOn]").get_attribute("type"), "date")
        self.assertEqual(css(d, "[name=IssuedOn]").get_attribute("type"), "date")
        self.assertEqual(css(d, "[name=Active]").get_attribute("type"), "checkbox")
        self.assertEqual(self.db.row("License", "LicenseGUID", guid), before)

        product = FIXTURE_PRODUCTS[0]
        self.edit(a, "Product", f'{{"ProductID":{product}}}')
        set_field(d, "Price", "12,50")
        press(d, "#edit-form button[type=submit]")
        wait(d, lambda d: "decimal point, not a comma: 12.50" in field_error(d, "Price"))
        set_field(d, "Price", "12.50")
        self.submit_and_apply(a, 1)
        self.assertEqual(self.db.row("Product", "ProductID", product)["Price"], ("real", 12.5))

        # The empty text and NULL: the Notes of a licence emptied, then set NULL.
        for null, stored in ((False, ("text", b"")), (True, ("null", None))):
            self.edit(a, "License", key)
            null_box(d, "Notes", False)
            set_field(d, "Notes", "x")
            set_field(d, "Notes", "")
            null_box(d, "Notes", null)
            self.submit_and_apply(a, 1)
            self.assertEqual(self.db.row("License", "LicenseGUID", guid)["Notes"], stored)

        # A new licence: IssuedOn (NOT NULL, no DEFAULT) must be given; Seats takes its DEFAULT.
        new = "{00000000-0000-4000-8000-00000000AAAA}"
        a.go("#/new/License/", "edit")
        for name, text in (("LicenseGUID", new), ("CompanyID", "1"), ("ProductID", "1"), ("LicenseKey", "NEW-KEY-1"), ("IssuedOn", "")):
            set_field(d, name, text)
        press(d, "#edit-form button[type=submit]")
        wait(d, lambda d: "no DEFAULT" in field_error(d, "IssuedOn"))
        self.assertEqual(field_error(d, "Seats"), "")
        set_field(d, "IssuedOn", "2027-02-01")
        self.submit_and_apply(a, 1)
        stored = self.db.row("License", "LicenseGUID", new)
        self.assertEqual(stored["IssuedOn"], ("text", b"2027-02-01"))
        self.assertEqual(stored["Seats"], ("integer", 1))

    def licence_with_stats(self):
        rows = self.db.rows("SELECT LicenseGUID FROM LicenseStat WHERE LicenseGUID <> ? GROUP BY LicenseGUID "
                            "HAVING COUNT(*) = 3 ORDER BY 1 DESC LIMIT 1", FIXTURE_GUID)
        return rows[0][0].decode()

    def test_3_a_licence_is_deleted_with_its_usage_records(self):
        a = self.a
        d = a.driver
        guid = self.licence_with_stats()
        key = f'{{"LicenseGUID":"{guid}"}}'
        a.allowed_network.add(500)  # the row error of the delete without its records
        a.go(f"#/delete/License/{key}", "delete")
        self.assertIn("3 usage records", text_of(d, "#delete-count"))
        self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, "main table.grid tbody tr")), 3)
        a.shot("delete-licence")
        press(d, "#delete-alone")
        a.drawn("review")
        press(d, "#apply")
        wait(d, lambda d: "this licence still has 3 usage records" in text_of(d, "li.change"))
        self.assertIn("FOREIGN KEY", text_of(d, "li.change"))
        press(d, "li.change > button")  # discard it
        wait(d, lambda d: "No changes waiting" in text_of(d, "main"))

        a.go(f"#/delete/License/{key}", "delete")
        press(d, "#delete-with-records")
        a.drawn("review")
        self.assertIn("(4)", text_of(d, "header nav"))
        press(d, "#apply")
        wait(d, lambda d: "Applied 4" in text_of(d, "#outcome"))
        self.assertEqual(self.db.count("SELECT COUNT(*) FROM License WHERE LicenseGUID = ?", guid), 0)
        self.assertEqual(self.db.count("SELECT COUNT(*) FROM LicenseStat WHERE LicenseGUID = ?", guid), 0)

    def reload(self, console, drawn):
        d = console.driver
        d.execute_script("document.body.dataset.drawn = ''; setTimeout(() => location.reload(), 0)")
        try:
            WebDriverWait(d, 5).until(expected_conditions.alert_is_present())
            d.switch_to.alert.accept()  # the page asks before it is left
        except (TimeoutException, NoAlertPresentException):
            pass
        console.drawn(drawn)

    def test_4_waiting_changes_and_forms_survive_a_reload_and_leaving_asks_first(self):
        a = self.a
        d = a.driver
        asks = "const e = new Event('beforeunload', {cancelable: true}); window.dispatchEvent(e); return e.defaultPrevented"
        self.assertFalse(d.execute_script(asks), "nothing to lose: leaving does not ask")
        self.edit(a, "Product", f'{{"ProductID":{FIXTURE_PRODUCTS[1]}}}')
        set_field(d, "Version", "3.0")
        press(d, "#edit-form button[type=submit]")
        a.drawn("review")
        self.edit(a, "Company", f'{{"CompanyID":{FIXTURE_COMPANY}}}')
        set_field(d, "Email", "half@typed")
        self.assertTrue(d.execute_script(asks))
        time.sleep(0.3)  # the draft is kept a moment after the last keystroke
        self.reload(a, "edit")
        self.assertEqual(css(d, "[name=Email]").get_attribute("value"), "half@typed")
        self.assertIn("(1)", text_of(d, "header nav"))
        a.go("#/review", "review")
        self.assertIn("3.0", text_of(d, "ol.changes"))

        # Logging out asks in the page; staying keeps everything.
        press(d, "#logout")
        wait(d, lambda d: d.find_elements(By.CSS_SELECTOR, ".leave-layer"))
        self.assertIn("1 change(s) are waiting", text_of(d, ".leave-layer"))
        a.shot("leave")
        press(d, "#leave-stay")
        wait(d, lambda d: not d.find_elements(By.CSS_SELECTOR, ".leave-layer"))
        self.assertTrue(a.session())
        press(d, "#apply")
        wait(d, lambda d: "Applied 1" in text_of(d, "#outcome"))
        self.assertEqual(self.db.row("Product", "ProductID", FIXTURE_PRODUCTS[1])["Version"], ("text", b"3.0"))
        self.assertEqual(self.db.row("Product", "ProductID", FIXTURE_PRODUCTS[1])["Price"], ("real", 1e300))
        a.go(f'#/edit/Company/{{"CompanyID":{FIXTURE_COMPANY}}}', "edit")
        set_field(d, "Email", "")  # the form back as it was read: nothing to lose
        time.sleep(0.3)
        self.assertFalse(d.execute_script(asks))

    def test_5_conflicts_keep_the_columns_that_did_not_conflict(self):
        a = self.a
        b = Console(self.service)
        try:
            b.open("#/products")
            b.login()
            b.drawn("products")
            b.allowed_network.add(500)
            guid = self.db.rows("SELECT LicenseGUID FROM License WHERE Seats = 1 AND LicenseGUID <> ? ORDER BY 1 LIMIT 1",
                                FIXTURE_GUID)[0][0].decode()
            key = f'{{"LicenseGUID":"{guid}"}}'
            # b reads the licence and changes Seats 1 -> 7 and Notes; a changes Notes meanwhile.
            self.edit(b, "License", key)
            set_field(b.driver, "Seats", "7")
            null_box(b.driver, "Notes", False)
            set_field(b.driver, "Notes", "b's note")
            self.edit(a, "License", key)
            null_box(a.driver, "Notes", False)
            set_field(a.driver, "Notes", "a's note")
            self.submit_and_apply(a, 1)
            press(b.driver, "#edit-form button[type=submit]")
            b.drawn("review")
            press(b.driver, "#apply")
            wait(b.driver, lambda d: d.find_elements(By.CSS_SELECTOR, ".conflict"))
            self.assertIn("a's note", text_of(b.driver, ".conflict"))
            self.assertNotIn("Seats", text_of(b.driver, ".conflict table"))
            press(b.driver, "button.take-current")
            wait(b.driver, lambda d: not d.find_elements(By.CSS_SELECTOR, ".conflict"))
            press(b.driver, "#apply")
            wait(b.driver, lambda d: "Applied 1" in text_of(d, "#outcome"))
            stored = self.db.row("License", "LicenseGUID", guid)
            self.assertEqual(stored["Seats"], ("integer", 7))      # was lost
            self.assertEqual(stored["Notes"], ("text", b"a's note"))

            # b edits a product that a deletes meanwhile.
            product = self.db.rows("SELECT ProductID FROM Product WHERE ProductID NOT IN "
                                   "(SELECT ProductID FROM License) ORDER BY 1 LIMIT 1")
            if product:
                product = product[0][0]
            else:
                a.go("#/new/Product/", "edit")
                set_field(a.driver, "Name", "Deleted Meanwhile")
                set_field(a.driver, "Version", "1")
                self.submit_and_apply(a, 1)
                product = self.db.rows("SELECT ProductID FROM Product WHERE Name = 'Deleted Meanwhile'")[0][0]
            before = self.db.row("Product", "ProductID", product)
            self.edit(b, "Product", f'{{"ProductID":{product}}}')
            set_field(b.driver, "Version", "9.9")
            a.go(f'#/delete/Product/{{"ProductID":{product}}}', "review")
            press(a.driver, "#apply")
            wait(a.driver, lambda d: "Applied 1" in text_of(d, "#outcome"))
            press(b.driver, "#edit-form button[type=submit]")
            b.drawn("review")
            press(b.driver, "#apply")
            wait(b.driver, lambda d: "deleted by" in text_of(d, ".conflict"))
            self.assertIn(f"deleted by {cs.USER} at", text_of(b.driver, ".conflict"))
            b.shot("deleted-meanwhile")
            press(b.driver, "button.reinsert")
            wait(b.driver, lambda d: "Insert in Product" in text_of(d, "ol.changes"))
            press(b.driver, "#apply")
            wait(b.driver, lambda d: "Applied 1" in text_of(d, "#outcome"))
            after = self.db.row("Product", "ProductID", product)
            self.assertEqual(after.pop("Version"), ("text", b"9.9"))
            before.pop("Version")
            self.assertEqual(after, before)
            self.assertEqual(b.errors(), [])
        finally:
            b.close()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
