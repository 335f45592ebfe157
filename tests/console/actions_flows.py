#!/usr/bin/python3
"""The licence actions as an administrator does them, in headless Chromium against the real
service, checked in the database file afterwards (every other column unchanged): every licence
of one company extended by a year in one change set (the company found by the list's picker, all
its licences selected, one ApplyChangesChecked), a licence blocked, unblocked and extended on its page,
one moved to another company found by the picker, a new licence with a generated GUID and key,
a range of rows selected with Shift moved to another company, another deleted with its usage
records, every licence blocked at once (the review drawing the first 500 of them); and a reader,
who is offered none of these controls.

Usage: actions_flows.py <source dir> <build dir>"""
import calendar
import datetime
import os
import sqlite3
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_flows import ServiceFlows, css, press, text_of, wait  # noqa: E402
from writing_flows import Database  # noqa: E402

from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

SOURCE_DIR, BUILD_DIR = sys.argv[1], sys.argv[2]
LICENCES = 2000
COMPANY = 7
LEAP = "{00000000-0000-4000-8000-0000000A1EA9}"  # company 7's, expiring on 29 February


def year_later(text):
    """The date a year after an ISO date, 29 February becoming 28 February."""
    y, m, d = int(text[:4]), int(text[5:7]), int(text[8:10])
    return f"{y + 1:04d}-{m:02d}-{min(d, calendar.monthrange(y + 1, m)[1]):02d}{text[10:]}"


def licences(db):
    """Every licence as stored: GUID -> {column: (storage class, value)}."""
    columns = [r[1].decode() for r in db.rows("PRAGMA table_info(License)")]
    parts = ", ".join(f"typeof({c}), {c}" for c in columns)
    return {r[1].decode(): {c: (r[2 * k].decode(), r[2 * k + 1]) for k, c in enumerate(columns)}
            for r in db.rows(f"SELECT {parts} FROM License")}


def pick(driver, picker, text):
    """Types text into a picker and takes its first match with Enter; the match's label."""
    field = css(driver, f"#{picker}-input")
    field.clear()
    field.send_keys(text)
    wait(driver, lambda d: d.execute_script(
        "const i = document.getElementById(arguments[0]); return i.getAttribute('aria-expanded') === 'true' && i.getAttribute('aria-activedescendant')",
        f"{picker}-input"))
    label = driver.execute_script(
        "const i = document.getElementById(arguments[0]); return document.getElementById(i.getAttribute('aria-activedescendant')).textContent",
        f"{picker}-input")
    field.send_keys(Keys.ENTER)
    wait(driver, lambda d: d.execute_script("return document.getElementById(arguments[0]).value", picker) != "")
    return label


class ActionFlows(ServiceFlows):
    @classmethod
    def setUpClass(cls):
        cls.folder = cls.make_folder("quarn-console-actions-")
        path = cls.demo_database(cls.folder, LICENCES)
        with sqlite3.connect(path) as c:
            c.execute("INSERT INTO License (LicenseGUID, CompanyID, ProductID, LicenseKey, Seats, IssuedOn, ExpiresOn, Active, Notes, Signature) "
                      "VALUES (?, ?, 1, 'LEAPS-00000-00000-00000-00000', 3, '2024-02-29', '2028-02-29', 1, 'leap', X'00FF')", (LEAP, COMPANY))
        cls.db = Database(path)
        cls.service = cls.start_service(path, users=[("rita", "reader")])
        cls.a = cls.open_console(cls.service)
        cls.a.open()
        cls.a.login()
        cls.a.drawn("start")

    def count_applies(self):
        """Counts the page's ApplyChangesChecked requests from now on (window.quarnApplies)."""
        self.a.driver.execute_script("""
            window.quarnApplies = 0;
            if (!window.quarnFetch) {
              window.quarnFetch = window.fetch;
              window.fetch = (url, init) => { if (String(url).includes('ApplyChangesChecked')) window.quarnApplies++; return window.quarnFetch(url, init); };
            }""")

    def apply(self, count):
        d = self.a.driver
        self.a.drawn("review")
        press(d, "#apply")
        wait(d, lambda d: f"Applied {count} change(s)" in text_of(d, "#outcome"))

    def licence_page(self, guid):
        self.a.go(f"#/licence/{guid}", "licence")
        wait(self.a.driver, lambda d: "usage records" in text_of(d, "#main"))

    def test_1_every_licence_of_a_company_extended_by_a_year_in_one_change_set(self):
        a = self.a
        d = a.driver
        before = licences(self.db)
        mine = {g for g, r in before.items() if r["CompanyID"][1] == COMPANY}
        dated = {g for g in mine if before[g]["ExpiresOn"][0] == "text"}
        self.assertIn(LEAP, dated)
        self.assertTrue(mine - dated, "the demo gives some licences no expiry date")
        name = self.db.rows("SELECT Name FROM Company WHERE CompanyID = ?", COMPANY)[0][0].decode()

        a.go("#/licences", "licences")
        label = pick(d, "f-company", f"{name} ({COMPANY})")
        self.assertEqual(label, f"{name} ({COMPANY})")
        wait(d, lambda d: text_of(d, "#licence-count") == f"{len(mine)} of {len(before)}")
        self.assertEqual(text_of(d, "#selection-count"), "None selected")
        press(d, "#select-all")
        self.assertEqual(text_of(d, "#selection-count"), f"{len(mine)} selected")
        # Filtered otherwise, the selection stays and says how much of it is hidden.
        css(d, "#search").send_keys("leap")
        wait(d, lambda d: text_of(d, "#licence-count") == f"1 of {len(before)}")
        self.assertEqual(text_of(d, "#selection-count"), f"{len(mine)} selected ({len(mine) - 1} hidden by the filters)")
        css(d, "#search").send_keys(Keys.BACKSPACE * 4)
        wait(d, lambda d: text_of(d, "#licence-count") == f"{len(mine)} of {len(before)}")
        a.shot("actions-selection")

        self.count_applies()
        press(d, "#bulk-year")
        a.drawn("review")
        left = len(mine) - len(dated)
        self.assertIn(f"{len(dated)} licences extended; {left} left as they are ({left} have no expiry date)", text_of(d, "#outcome"))
        a.shot("actions-review-bulk")
        self.apply(len(dated))
        self.assertEqual(d.execute_script("return window.quarnApplies"), 1)

        after = licences(self.db)
        self.assertEqual(after.keys(), before.keys())
        for g, row in before.items():
            want = dict(row)
            if g in dated:
                want["ExpiresOn"] = ("text", year_later(row["ExpiresOn"][1].decode()).encode())
            self.assertEqual(after[g], want, g)
        self.assertEqual(after[LEAP]["ExpiresOn"], ("text", b"2029-02-28"))

    def test_2_a_licence_blocked_unblocked_and_extended_on_its_page(self):
        a = self.a
        d = a.driver
        guid = self.db.rows("SELECT LicenseGUID FROM License WHERE Active = 1 AND ExpiresOn < '2031' AND CompanyID <> ? ORDER BY LicenseGUID LIMIT 1", COMPANY)[0][0].decode()
        before = self.db.row("License", "LicenseGUID", guid)
        self.licence_page(guid)
        self.assertEqual(d.find_elements(By.ID, "licence-unblock"), [])
        press(d, "#licence-block")
        a.drawn("review")
        self.assertIn("1 licence blocked.", text_of(d, "#outcome"))
        self.apply(1)
        self.assertEqual(self.db.row("License", "LicenseGUID", guid), {**before, "Active": ("integer", 0)})

        self.licence_page(guid)
        self.assertEqual(d.find_elements(By.ID, "licence-block"), [])
        press(d, "#licence-unblock")
        self.apply(1)
        self.assertEqual(self.db.row("License", "LicenseGUID", guid), before)

        # Extended to a date, then by a month from it, both waiting at once: one update.
        self.licence_page(guid)
        d.execute_script("document.getElementById('licence-to').value = '2031-01-31'")
        press(d, "#licence-to-button")
        a.drawn("review")
        self.licence_page(guid)
        press(d, "#licence-month")
        a.drawn("review")
        self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, "li.change")), 1)
        self.apply(1)
        self.assertEqual(self.db.row("License", "LicenseGUID", guid), {**before, "ExpiresOn": ("text", b"2031-02-28")})

    def test_3_a_licence_moved_to_another_company_found_by_the_picker(self):
        a = self.a
        d = a.driver
        guid = self.db.rows("SELECT LicenseGUID FROM License WHERE CompanyID = 3 ORDER BY LicenseGUID LIMIT 1")[0][0].decode()
        target = 41
        name = self.db.rows("SELECT Name FROM Company WHERE CompanyID = ?", target)[0][0].decode()
        before = self.db.row("License", "LicenseGUID", guid)
        self.licence_page(guid)
        # Part of the name: the matches are listed, moved through with the arrow keys.
        field = css(d, "#move-company-input")
        field.send_keys(name.split()[0][:4].lower())
        wait(d, lambda d: css(d, "#move-company-input").get_attribute("aria-expanded") == "true")
        self.assertTrue(d.find_elements(By.CSS_SELECTOR, "#move-company-list [role=option]"))
        field.send_keys(Keys.ARROW_DOWN)
        self.assertEqual(field.get_attribute("aria-activedescendant"), "move-company-opt-1")
        field.send_keys(Keys.ESCAPE)
        self.assertEqual(field.get_attribute("aria-expanded"), "false")
        a.shot("actions-licence")
        label = pick(d, "move-company", f"({target})")
        self.assertEqual(label, f"{name} ({target})")
        press(d, "#licence-move")
        a.drawn("review")
        self.assertIn("1 licence moved.", text_of(d, "#outcome"))
        self.apply(1)
        self.assertEqual(self.db.row("License", "LicenseGUID", guid), {**before, "CompanyID": ("integer", target)})

    def test_4_a_new_licence_with_a_generated_guid_and_key(self):
        a = self.a
        d = a.driver
        count = self.db.count("SELECT COUNT(*) FROM License")
        a.go("#/licences", "licences")
        press(d, "a[href='#/new/License']")
        a.drawn("edit")
        value = lambda name: d.execute_script("return document.querySelector(`#edit-form [name='${arguments[0]}']`).value", name)
        guid, key = value("LicenseGUID"), value("LicenseKey")
        self.assertRegex(guid, r"^\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\}$")
        self.assertRegex(key, r"^[0-9A-F]{5}(-[0-9A-F]{5}){4}$")
        self.assertIn("XXXXX-XXXXX-XXXXX-XXXXX-XXXXX (X: 0-9 A-F)", text_of(d, ".key-shape"))
        press(d, "#new-key")
        wait(d, lambda d: value("LicenseKey") != key)
        key = value("LicenseKey")
        self.assertRegex(key, r"^[0-9A-F]{5}(-[0-9A-F]{5}){4}$")
        # No company or product yet: refused beside the pickers, nothing put on the list.
        press(d, "#edit-form button[type=submit]")
        wait(d, lambda d: len(d.find_elements(By.CSS_SELECTOR, ".field-error")) == 2)
        company = pick(d, "edit-1", "(12)")
        product = pick(d, "edit-2", "(3)")
        self.assertTrue(company.endswith("(12)") and product.endswith("(3)"))
        a.shot("actions-new-licence")
        self.assertEqual(value("LicenseGUID"), guid)
        press(d, "#edit-form button[type=submit]")
        self.apply(1)
        self.assertEqual(self.db.count("SELECT COUNT(*) FROM License"), count + 1)
        row = self.db.row("License", "LicenseGUID", guid)
        today = datetime.date.today().isoformat().encode()
        self.assertEqual(row, {"LicenseGUID": ("text", guid.encode()), "CompanyID": ("integer", 12), "ProductID": ("integer", 3),
                               "LicenseKey": ("text", key.encode()), "Seats": ("integer", 1), "IssuedOn": ("text", today),
                               "ExpiresOn": ("null", None), "Active": ("integer", 1), "Notes": ("null", None), "Signature": ("null", None)})

    def select_range(self, first, last):
        """Clicks the checkbox of the list's row first, then Shift and that of row last: the GUIDs selected."""
        d = self.a.driver
        boxes = lambda: d.find_elements(By.CSS_SELECTOR, ".scroller input[data-pos]")
        boxes()[first].click()
        ActionChains(d).key_down(Keys.SHIFT).click(boxes()[last]).key_up(Keys.SHIFT).perform()
        count = last - first + 1
        self.assertEqual(text_of(d, "#selection-count"), f"{count} selected")
        self.assertEqual([b.is_selected() for b in boxes()[:last + 2]], [False] * first + [True] * count + [False])
        guids = d.execute_script("return [...document.querySelectorAll('.scroller tr.selected td:first-child a')].map((e) => e.textContent)")
        self.assertEqual(len(guids), count)
        return guids

    def test_5_a_range_selected_with_shift_moved_and_another_deleted_with_its_usage_records(self):
        a = self.a
        d = a.driver
        a.go("#/licences", "licences")
        pick(d, "f-company", "(19)")
        expected = self.db.count("SELECT COUNT(*) FROM License WHERE CompanyID = 19")
        wait(d, lambda d: text_of(d, "#licence-count").startswith(f"{expected} of"))
        self.assertTrue(css(d, "#bulk-move").get_attribute("disabled"), "nothing selected: no bulk action")

        moved = self.select_range(1, 2)
        before = {g: self.db.row("License", "LicenseGUID", g) for g in moved}
        pick(d, "bulk-company", "(23)")
        press(d, "#bulk-move")
        a.drawn("review")
        self.assertIn("2 licences moved.", text_of(d, "#outcome"))
        self.apply(2)
        for g in moved:
            self.assertEqual(self.db.row("License", "LicenseGUID", g), {**before[g], "CompanyID": ("integer", 23)})

        a.go("#/licences", "licences")  # still filtered by company 19: the two moved are gone from it
        wait(d, lambda d: text_of(d, "#licence-count").startswith(f"{expected - 2} of"))
        self.assertEqual(text_of(d, "#selection-count"), "None selected")
        guids = self.select_range(0, 2)
        records = sum(self.db.count("SELECT COUNT(*) FROM LicenseStat WHERE LicenseGUID = ?", g) for g in guids)
        self.assertGreater(records, 0)
        press(d, "#bulk-delete")
        a.drawn("delete")
        self.assertIn(f"({records} in all)", text_of(d, "#delete-count"))
        press(d, "#delete-selected")
        self.apply(3 + records)
        for g in guids:
            self.assertIsNone(self.db.row("License", "LicenseGUID", g))
            self.assertEqual(self.db.count("SELECT COUNT(*) FROM LicenseStat WHERE LicenseGUID = ?", g), 0)

    def test_6_every_licence_blocked_at_once_the_review_drawing_the_first_500(self):
        a = self.a
        d = a.driver
        before = licences(self.db)
        active = {g for g, r in before.items() if r["Active"] == ("integer", 1)}
        a.go("#/licences", "licences")
        field = css(d, "#f-company-input")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(Keys.BACKSPACE)  # an empty text offers "all" first
        wait(d, lambda d: text_of(d, "#f-company-opt-0") == "all")
        field.send_keys(Keys.ENTER)
        wait(d, lambda d: text_of(d, "#licence-count") == f"{len(before)} of {len(before)}")
        press(d, "#select-all")
        # Rows drawn as the list scrolls (only those in sight are) show the selection too.
        d.execute_script("const s = document.querySelector('.scroller'); s.scrollTop = s.scrollHeight")
        drawn = lambda: d.execute_script(
            "return [...document.querySelectorAll('.scroller input[data-pos]')].map((b) => [Number(b.dataset.pos), b.checked])")
        wait(d, lambda d: max(p for p, _ in drawn()) == len(before) - 1)
        self.assertTrue(all(on for _, on in drawn()))
        press(d, "#bulk-block")
        a.drawn("review")
        self.assertIn(f"{len(active)} licences blocked; {len(before) - len(active)} left as they are", text_of(d, "#outcome"))
        self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, "li.change")), 500)
        self.assertIn(f"{len(active) - 500} more change(s) are not drawn here", text_of(d, "#review-hidden"))
        press(d, "#review-show-all")
        wait(d, lambda d: len(d.find_elements(By.CSS_SELECTOR, "li.change")) == len(active))
        self.apply(len(active))
        after = licences(self.db)
        self.assertEqual(after, {g: {**r, "Active": ("integer", 0)} for g, r in before.items()})

    def test_7_a_reader_is_offered_none_of_these_controls(self):
        a = self.a
        d = a.driver
        a.open("#/licences")
        d.execute_script("sessionStorage.clear()")
        d.refresh()
        a.login("rita", "rita-pw")
        a.drawn("licences")
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "#selection-bar, .scroller input[type=checkbox]"), [])
        self.assertTrue(d.find_elements(By.ID, "f-company-input"), "the filters' pickers are for everyone")
        guid = self.db.rows("SELECT LicenseGUID FROM License ORDER BY LicenseGUID LIMIT 1")[0][0].decode()
        self.licence_page(guid)
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, ".licence-actions, #licence-block, #licence-unblock, #move-company"), [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
