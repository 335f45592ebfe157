#!/usr/bin/python3
"""Export and import in the browser console, in headless Chromium against the real service:
what expires this month, found with the list's filters and sorted, exported as CSV and compared
with the rows sqlite3 reads from the database file; the console's CSV and JSON of whole tables
and of a licence's usage records byte for byte as quarnctl writes them (text that is not UTF-8,
a blob, NULL, the empty text, 2^63-1 and 0.1 among the rows); a CSV of three new licences
imported, shown on the review list, applied and read back with sqlite3, then a CSV naming one of
them updating it; a CSV with a bad row refused with the row named and nothing queued; a reader
offered the export only.

Usage: transfer_flows.py <source dir> <build dir>"""
import calendar
import datetime
import os
import sqlite3
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_flows import ServiceFlows, choose, css, press, text_of, wait  # noqa: E402
from writing_flows import Database  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

SOURCE_DIR, BUILD_DIR = sys.argv[1], sys.argv[2]
LICENCES = 200

MUENCHEN = bytes.fromhex("4dfc6e6368656e")  # "München" in Windows-1252: not UTF-8
SIGNATURE = bytes([0, 255, 1, 0x80])
BIG = 2 ** 63 - 1
COMPANY = 90001
PRODUCT = 90001
TODAY = datetime.datetime.now(datetime.timezone.utc).date()  # the list counts its days in UTC
MONTH_END = TODAY.replace(day=calendar.monthrange(TODAY.year, TODAY.month)[1])


def guid(n):
    return "{00000000-0000-4000-8000-%012X}" % n


def fixture(db):
    """Licences expiring this month with every kind of value, and a product priced 0.1, written
    with sqlite3 before the service starts (the demo's licences all expire in earlier years)."""
    days = (MONTH_END - TODAY).days
    with sqlite3.connect(db) as c:
        c.execute("INSERT INTO Company VALUES (?, CAST(? AS TEXT), NULL, '', 'München', 'DE', NULL, '', '2024-01-31')",
                  (COMPANY, MUENCHEN + b" GmbH"))
        c.execute("INSERT INTO Product VALUES (?, 'Quarn Tenth', '', '1.0', 0.1)", (PRODUCT,))
        rows = [  # GUID, seats, expires, notes, signature
            (guid(0xE1), BIG, MONTH_END, MUENCHEN, SIGNATURE),
            (guid(0xE2), 1, TODAY, "", None),
            (guid(0xE3), 5, TODAY + datetime.timedelta(days=days // 2), None, b""),
            (guid(0xE4), 2, TODAY, 'says "hi", twice\r\nover two lines', None),
            (guid(0xE5), 3, MONTH_END + datetime.timedelta(days=1), "next month", None),  # not this month
        ]
        for n, (g, seats, expires, notes, signature) in enumerate(rows):
            c.execute("INSERT INTO License VALUES (?, ?, ?, ?, ?, '2026-01-01', ?, 1, "
                      + ("CAST(? AS TEXT)" if isinstance(notes, bytes) else "?") + ", ?)",
                      (g, COMPANY, PRODUCT, f"FIXTURE-{n}", seats, expires.isoformat(), notes, signature))


def csv_of(columns, rows):
    """CSV of rows sqlite3 read (texts as bytes), written by quarnctl's rules for what a licence
    holds: texts quoted ("" inside), text that is not UTF-8 as CAST(x'..' AS TEXT), blobs as
    x'..', NULL as nothing, integers as they are; CR LF after every record."""
    def value(v):
        if v is None:
            return ""
        if isinstance(v, int):
            return str(v)
        if isinstance(v, float):
            raise AssertionError("no REAL expected in these rows")
        if isinstance(v, bytes) and kinds.get(id(v)) == "blob":
            return f"x'{v.hex()}'"
        try:
            return '"' + v.decode("utf-8").replace('"', '""') + '"'
        except UnicodeDecodeError:
            return f"CAST(x'{v.hex()}' AS TEXT)"
    kinds = {}
    out = [",".join(columns)]
    for row in rows:
        fields = []
        for v, kind in row:
            kinds[id(v)] = kind
            fields.append(value(v))
        out.append(",".join(fields))
    return ("\r\n".join(out) + "\r\n").encode()


class TransferFlows(ServiceFlows):
    @classmethod
    def setUpClass(cls):
        cls.folder = cls.make_folder("quarn-console-transfer-")
        db = cls.demo_database(cls.folder, LICENCES)
        fixture(db)
        cls.db = Database(db)
        cls.downloads = os.path.join(cls.folder, "downloads")
        os.makedirs(cls.downloads)
        cls.service = cls.start_service(db, users=[("rita", "reader")])
        cls.a = cls.open_console(cls.service)
        cls.a.driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": cls.downloads})
        cls.a.open("#/licences")
        cls.a.login()
        cls.a.drawn("licences")

    def export(self, button):
        """Presses an export button: (the downloaded file's name, its bytes)."""
        for f in os.listdir(self.downloads):
            os.remove(os.path.join(self.downloads, f))
        press(self.a.driver, button)
        done = wait(self.a.driver, lambda d: [f for f in os.listdir(self.downloads) if not f.endswith(".crdownload")] or None)
        path = os.path.join(self.downloads, done[0])
        time.sleep(0.1)
        with open(path, "rb") as f:
            return done[0], f.read()

    def fresh_list(self):
        """The licences list on a fresh page: without filters or sort, its rows in the service's order."""
        self.a.driver.execute_script("location.hash = '#/licences'")
        self.a.driver.refresh()
        self.a.drawn("licences")

    def quarnctl(self, *args):
        return subprocess.run([os.path.join(BUILD_DIR, "quarnctl"), "--url", self.service.url,
                               "--password-file", self.service.password_file, *args],
                              check=True, capture_output=True, timeout=60).stdout

    def licence_rows(self, where="", *args):
        """The licences' rows as sqlite3 has them, each value with its kind ("blob" or not)."""
        columns = [r[1].decode() for r in self.db.rows("PRAGMA table_info(License)")]
        parts = ", ".join(f"{c}, typeof({c})" for c in columns)
        found = self.db.rows(f"SELECT {parts} FROM License {where}", *args)
        return columns, [[(r[2 * k], r[2 * k + 1].decode()) for k in range(len(columns))] for r in found]

    def test_1_what_expires_this_month_exported_as_csv_is_what_the_database_holds(self):
        a = self.a
        d = a.driver
        self.fresh_list()
        choose(d, "#f-expiry", "expiring within")
        days = css(d, "#f-days")
        days.clear()
        days.send_keys(str((MONTH_END - TODAY).days) + Keys.TAB)  # its change event redraws the list: before the sort
        columns, expected = self.licence_rows(
            "WHERE typeof(ExpiresOn) = 'text' AND substr(ExpiresOn, 1, 10) BETWEEN ? AND ? ORDER BY ExpiresOn DESC, rowid",
            TODAY.isoformat(), MONTH_END.isoformat())
        self.assertEqual(len(expected), 4)
        wait(d, lambda d: text_of(d, "#licence-count").startswith(f"{len(expected)} of "))
        sorted_by = "return document.querySelector(`th[aria-sort=${arguments[0]}] button.sort`)?.dataset.col"
        for direction in ("ascending", "descending"):
            press(d, "button.sort[data-col=ExpiresOn]")
            wait(d, lambda d: d.execute_script(sorted_by, direction) == "ExpiresOn")
        name, data = self.export("#export-csv")
        self.assertRegex(name, r"^licences-filtered-\d{4}-\d\d-\d\d\.csv$")
        self.assertEqual(data, csv_of(columns, expected))
        self.assertIn("Exported 4 rows", text_of(d, "#message"))
        a.shot("transfer-export-filtered")

    def test_2_the_csv_and_json_of_a_table_are_quarnctls(self):
        a = self.a
        for view, dataset in (("products", "products"), ("companies", "companies"), ("licences", "licenses"), ("settings", "settings")):
            with self.subTest(view=view):
                self.fresh_list()
                if view != "licences":
                    a.go(f"#/{view}", view)
                for fmt in ("csv", "json"):
                    name, data = self.export(f"#export-{fmt}")
                    self.assertEqual(name.rsplit(".", 1)[1], fmt)
                    self.assertEqual(data, self.quarnctl("get", dataset, "--format", fmt), f"{view} as {fmt}")
        # A licence's usage records, on its page.
        licence = self.db.rows("SELECT LicenseGUID FROM LicenseStat ORDER BY StatID LIMIT 1")[0][0].decode()
        a.go(f"#/licence/{licence}", "licence")
        a.driver.execute_script("document.getElementById('transfer').scrollIntoView()")
        a.shot("transfer-usage-records")
        for fmt in ("csv", "json"):
            name, data = self.export(f"#export-{fmt}")
            self.assertTrue(name.startswith("usage-records-"), name)
            self.assertEqual(data, self.quarnctl("get", "stats", licence, "--format", fmt), f"usage records as {fmt}")
        # The rows that matter are among them.
        products = self.quarnctl("get", "products", "--format", "csv")
        self.assertIn(b'90001,"Quarn Tenth","","1.0",0.1\r\n', products)
        licences = self.quarnctl("get", "licenses", "--format", "csv")
        self.assertIn(f",{BIG},".encode(), licences)
        self.assertIn(b",CAST(x'4dfc6e6368656e' AS TEXT),x'00ff0180'\r\n", licences)

    def test_3_a_csv_of_three_new_licences_is_reviewed_applied_and_stored(self):
        a = self.a
        d = a.driver
        self.fresh_list()
        new = [guid(0xA1), guid(0xA2), guid(0xA3)]
        text = ("\ufeffLicenseGUID,CompanyID,ProductID,LicenseKey,IssuedOn,ExpiresOn,Notes\r\n"
                f'{new[0]},{COMPANY},1,IMPORT-1,2027-01-04,2028-01-04,"first, with ""quotes""\nand a line"\r\n'
                f"{new[1]},{COMPANY},2,IMPORT-2,2027-01-04,,\r\n"
                f'"{new[2]}","1","{PRODUCT}","IMPORT-3","2027-01-04","2029-01-04",""\r\n')
        path = os.path.join(self.folder, "three.csv")
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        css(d, "#import-file").send_keys(path)
        a.drawn("review")
        self.assertIn("three.csv: 3 new rows put on the list", text_of(d, "#outcome"))
        heads = d.execute_script("return [...document.querySelectorAll('li.change h3')].map((e) => e.textContent)")
        self.assertEqual(heads, ["Insert in License"] * 3)
        self.assertIn("IMPORT-2", text_of(d, "li.change[data-change='1']"))
        a.shot("transfer-import-review")
        press(d, "#apply")
        wait(d, lambda d: "Applied 3" in text_of(d, "#outcome"))
        stored = {g: self.db.row("License", "LicenseGUID", g) for g in new}
        self.assertEqual(stored[new[0]]["Notes"], ("text", b'first, with "quotes"\nand a line'))
        self.assertEqual(stored[new[0]]["CompanyID"], ("integer", COMPANY))
        self.assertEqual(stored[new[1]]["ExpiresOn"], ("null", None))
        self.assertEqual(stored[new[1]]["Notes"], ("null", None))
        self.assertEqual(stored[new[2]]["Notes"], ("text", b""))
        self.assertEqual(stored[new[2]]["ProductID"], ("integer", PRODUCT))
        for g in new:  # the columns the file leaves out take their DEFAULTs
            self.assertEqual((stored[g]["Seats"], stored[g]["Active"], stored[g]["Signature"]),
                             (("integer", 1), ("integer", 1), ("null", None)))

        # A file naming an existing licence by its key updates it, and says so.
        path = os.path.join(self.folder, "update.csv")
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(f"LicenseGUID,Seats,Notes\n{new[1]},7,\n{new[2]},1,\"\"\n")
        self.fresh_list()
        css(d, "#import-file").send_keys(path)
        a.drawn("review")
        self.assertIn("1 update of existing rows", text_of(d, "#outcome"))
        self.assertIn("1 row is already as the file has it", text_of(d, "#outcome"))
        self.assertEqual(text_of(d, "li.change h3"), f'Update in License {{"LicenseGUID":"{new[1]}"}}')
        press(d, "#apply")
        wait(d, lambda d: "Applied 1" in text_of(d, "#outcome"))
        after = self.db.row("License", "LicenseGUID", new[1])
        self.assertEqual(after.pop("Seats"), ("integer", 7))
        stored[new[1]].pop("Seats")
        self.assertEqual(after, stored[new[1]], "the other columns as they were")

    def test_4_a_csv_with_a_bad_row_is_refused_with_the_row_named(self):
        a = self.a
        d = a.driver
        self.fresh_list()
        before = self.db.count("SELECT COUNT(*) FROM License")
        text = ("LicenseGUID,CompanyID,ProductID,LicenseKey,Seats,IssuedOn\n"
                f"{guid(0xB1)},1,1,BAD-1,1,2027-01-04\n"
                f"{guid(0xB2)},1,1,BAD-2,many,31.01.2027\n"
                f"{guid(0xB3)},1,1,BAD-3,1,2027-01-04\n")
        d.execute_script("""
            const data = new DataTransfer();
            data.items.add(new File([arguments[0]], 'bad.csv', {type: 'text/csv'}));
            const list = document.querySelector('#main section');
            for (const type of ['dragover', 'drop']) list.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true, dataTransfer: data}));""",
                         text)
        wait(d, lambda d: d.execute_script("return document.body.dataset.imported") == "refused")
        errors = text_of(d, "#import-errors")
        self.assertIn("bad.csv was not imported; nothing was put on the list", errors)
        self.assertIn("Row 2 (line 3), Seats: Expected a whole number", errors)
        self.assertIn("Row 2 (line 3), IssuedOn: Expected a date YYYY-MM-DD", errors)
        self.assertNotIn("Row 1", errors)
        self.assertEqual(d.execute_script("return document.querySelector('#import-errors').getAttribute('role')"), "alert")
        self.assertEqual(text_of(d, "header nav a[href='#/review']"), "Changes (0)")
        self.assertIsNone(d.execute_script("return sessionStorage.getItem('quarn.waiting')"))
        self.assertEqual(self.db.count("SELECT COUNT(*) FROM License"), before)
        a.shot("transfer-import-refused")

    def test_5_a_reader_may_export_but_not_import(self):
        a = self.a
        d = a.driver
        a.driver.execute_script("sessionStorage.clear(); location.hash = '#/licences'")
        a.driver.refresh()
        a.login("rita", "rita-pw")
        a.drawn("licences")
        for view in ("licences", "companies", "products"):
            with self.subTest(view=view):
                if view != "licences":  # drawn already
                    a.go(f"#/{view}", view)
                self.assertTrue(d.find_elements(By.ID, "export-csv"))
                self.assertEqual(d.find_elements(By.ID, "import-file"), [])
        name, data = self.export("#export-csv")
        self.assertEqual(data, self.quarnctl("get", "products", "--format", "csv"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
