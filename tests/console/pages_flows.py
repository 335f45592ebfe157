#!/usr/bin/python3
"""The start page, the companies' list and a company's page in headless Chromium against the
real service, each figure compared with sqlite3's answer on the database file: the start
page's figures after login and the list each figure's link opens, the latest change with who
made it, a company of 2,000 licences with its figures, its licences and its link to the list, a
product's page, 20,000 companies searched and sorted, the licences sorted by their company's name,
and a reader offered no control to change anything on these pages.
Any JavaScript error or warning in the browser's console fails the flow.

Usage: pages_flows.py <source dir> <build dir>"""
import os
import sqlite3
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_service as cs  # noqa: E402
from browser_flows import ServiceFlows, press, text_of, wait  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

SOURCE_DIR, BUILD_DIR = sys.argv[1], sys.argv[2]
LICENCES, COMPANIES = 10000, 20000
BIG_COMPANY, BIG_COUNT = 7, 2000
BIG_NAME = "Zyxwerk Großkunde AG"


def fixture(db):
    """A company of 2,000 licences, and expiry dates around today (the demo's are all past)."""
    with sqlite3.connect(db) as c:
        c.execute("UPDATE Company SET Name = ? WHERE CompanyID = ?", (BIG_NAME, BIG_COMPANY))
        c.execute("UPDATE License SET CompanyID = ? + 1 WHERE CompanyID = ?", (BIG_COMPANY, BIG_COMPANY))
        c.execute("UPDATE License SET CompanyID = ? WHERE rowid <= ?", (BIG_COMPANY, BIG_COUNT))
        # Every third licence expires from 20 days ago to 109 days ahead, some of them as a
        # date-time; today, the 30th and the 90th day among them.
        c.execute("UPDATE License SET ExpiresOn = date('now', printf('%+d days', rowid % 130 - 20)) WHERE rowid % 3 = 0")
        c.execute("UPDATE License SET ExpiresOn = ExpiresOn || 'T08:00:00' WHERE rowid % 9 = 0 AND ExpiresOn IS NOT NULL")


class Database:
    def __init__(self, path):
        self.path = path

    def one(self, sql, *args):
        with sqlite3.connect(f"file:{self.path}?mode=ro", uri=True) as c:
            return c.execute(sql, args).fetchone()

    def all(self, sql, *args):
        with sqlite3.connect(f"file:{self.path}?mode=ro", uri=True) as c:
            return c.execute(sql, args).fetchall()

    def figures(self, where="1"):
        """The figures the start page shows, as sqlite3 counts them: {figure's name: count}."""
        day = "substr(ExpiresOn, 1, 10)"
        text = "typeof(ExpiresOn) = 'text' AND ExpiresOn <> ''"
        count = lambda cond: self.one(f"SELECT COUNT(*) FROM License WHERE ({where}) AND {cond}")[0]  # noqa: E731
        return {
            "soon-30": count(f"{text} AND {day} BETWEEN date('now') AND date('now', '+30 days')"),
            "soon-90": count(f"{text} AND {day} BETWEEN date('now') AND date('now', '+90 days')"),
            "expired-active": count(f"{text} AND {day} < date('now') AND Active <> 0"),
            "blocked": count("Active = 0"),
            "licences": count("1"),
        }


def figures_shown(driver, within="main"):
    return driver.execute_script("""
        return Object.fromEntries([...document.querySelectorAll(arguments[0] + ' [data-figure]')].map(
          (li) => [li.dataset.figure, Number(li.querySelector('.count').textContent)]));""", within)


def listed(console):
    """The licences list's count, once drawn: "n of total"."""
    console.drawn("licences")
    return text_of(console.driver, "#licence-count")


class PagesFlows(ServiceFlows):
    @classmethod
    def setUpClass(cls):
        started = time.monotonic()
        cls.folder = cls.make_folder("quarn-console-pages-")
        db = os.path.join(cls.folder, "Console.sdb")
        subprocess.run(["python3", os.path.join(SOURCE_DIR, "tools/demo-db/make-demo-db"), "--licences", str(LICENCES),
                        "--companies", str(COMPANIES), "--stats-per-licence", "1", db], check=True, stdout=subprocess.DEVNULL)
        fixture(db)
        cls.db = Database(db)
        cls.service = cls.start_service(db, users=[("rita", "reader")])
        cls.a = cls.open_console(cls.service)
        print(f"database, service and browser: {time.monotonic() - started:.1f} s", file=sys.stderr)

    def test_1_the_start_page_after_login_and_the_list_each_figure_opens(self):
        c, d = self.a, self.a.driver
        c.open()
        c.login()
        c.drawn("start")
        ms = d.execute_script("return performance.measure('start', 'login-start', 'start-drawn').duration")
        print(f"login to start page drawn ({LICENCES} licences): {ms:.0f} ms", file=sys.stderr)
        want = self.db.figures()
        self.assertTrue(all(want.values()), want)  # the fixture gives each figure some licences
        self.assertEqual(figures_shown(d), want)
        seats = self.db.one("SELECT SUM(Seats) FROM License")[0]
        self.assertIn(f"{seats} seats", text_of(d, '[data-figure="licences"]'))
        per_product = {str(p): (n, s) for p, n, s in self.db.all("SELECT ProductID, COUNT(*), SUM(Seats) FROM License GROUP BY ProductID")}
        shown = d.execute_script("""return [...document.querySelectorAll('#per-product tbody tr')].map(
            (tr) => [tr.dataset.product, Number(tr.cells[1].textContent), Number(tr.cells[2].textContent)]);""")
        self.assertEqual({p: (n, s) for p, n, s in shown}, per_product)
        self.assertEqual([n for _, n, _ in shown], sorted((n for n, _ in per_product.values()), reverse=True))
        c.shot("start")

        # All licences are the list unfiltered: no link, since "#/licences" keeps the filters it has.
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, '[data-figure="licences"] a'), [])
        for name, count in want.items():
            if name == "licences":
                continue
            c.go("#/start", "start")
            d.execute_script("document.body.dataset.drawn = ''")
            press(d, f'[data-figure="{name}"] a')
            self.assertEqual(listed(c), f"{count} of {LICENCES}", name)
        c.go("#/start", "start")
        product, (count, _) = next(iter(per_product.items()))
        d.execute_script("document.body.dataset.drawn = ''")
        press(d, f'#per-product tr[data-product="{product}"] td a')
        self.assertEqual(listed(c), f"{count} of {LICENCES}")

    def test_2_the_latest_change_with_who_made_it(self):
        c, d = self.a, self.a.driver
        c.go('#/edit/Product/{"ProductID":2}', "edit")
        field = d.find_element(By.NAME, "Price")
        field.clear()
        field.send_keys("123.25" + Keys.ENTER)
        c.drawn("review")
        press(d, "#apply")
        wait(d, lambda d: "Applied 1" in text_of(d, "#outcome"))
        c.go("#/", "start")
        wait(d, lambda d: d.find_elements(By.CSS_SELECTOR, "#latest-changes li"))
        latest = text_of(d, "#latest-changes li")
        self.assertIn('update Product {"ProductID":2}', latest)
        self.assertIn(f"by {cs.USER}", latest)
        d.execute_script("document.body.dataset.drawn = ''")
        press(d, "#latest-changes li a")
        c.drawn("history")
        self.assertIn("123.25", text_of(d, "ol.history"))

    def test_3_a_company_of_2000_licences(self):
        c, d = self.a, self.a.driver
        c.go(f'#/row/Company/{{"CompanyID":{BIG_COMPANY}}}', "row")
        where = f"CompanyID = {BIG_COMPANY}"
        self.assertEqual(text_of(d, "#owner-count"), str(BIG_COUNT))
        self.assertEqual(text_of(d, "#owner-seats"), str(self.db.one(f"SELECT SUM(Seats) FROM License WHERE {where}")[0]))
        next_day = self.db.one(f"SELECT MIN(substr(ExpiresOn, 1, 10)) FROM License WHERE {where} AND Active <> 0"
                               " AND substr(ExpiresOn, 1, 10) >= date('now')")[0]
        self.assertEqual(d.execute_script("return document.querySelector('#owner-next time').getAttribute('datetime')"), next_day)
        self.assertEqual(figures_shown(d, "main section"), self.db.figures(where))
        rows = d.execute_script("return document.querySelector('.scroller table').getAttribute('aria-rowcount')")
        self.assertEqual(rows, str(BIG_COUNT + 1))
        self.assertIn(BIG_NAME, text_of(d, ".scroller tbody"))
        c.shot("company-page")
        d.execute_script("document.body.dataset.drawn = ''")
        press(d, "#owner-list")
        self.assertEqual(listed(c), f"{BIG_COUNT} of {LICENCES}")
        # A figure of the company's opens the list of the company filtered to it.
        c.go(f'#/row/Company/{{"CompanyID":{BIG_COMPANY}}}', "row")
        d.execute_script("document.body.dataset.drawn = ''")
        press(d, '[data-figure="soon-90"] a')
        self.assertEqual(listed(c), f"{self.db.figures(where)['soon-90']} of {LICENCES}")

    def test_3b_a_product_s_page(self):
        c, d = self.a, self.a.driver
        c.go('#/row/Product/{"ProductID":2}', "row")
        where = "ProductID = 2"
        self.assertEqual(figures_shown(d, "main section"), self.db.figures(where))
        self.assertEqual(text_of(d, "#owner-seats"), str(self.db.one(f"SELECT SUM(Seats) FROM License WHERE {where}")[0]))
        d.execute_script("document.body.dataset.drawn = ''")
        press(d, '[data-figure="blocked"] a')
        self.assertEqual(listed(c), f"{self.db.figures(where)['blocked']} of {LICENCES}")

    def test_4_twenty_thousand_companies_searched_and_sorted(self):
        c, d = self.a, self.a.driver
        started = time.monotonic()
        c.go("#/companies", "companies")
        print(f"companies drawn ({COMPANIES}): {time.monotonic() - started:.2f} s", file=sys.stderr)
        self.assertEqual(text_of(d, "#list-count"), f"{COMPANIES} of {COMPANIES}")
        self.assertLess(len(d.find_elements(By.CSS_SELECTOR, ".scroller tbody tr")), 200)  # the rows in sight only
        names = lambda: d.execute_script(  # noqa: E731
            "return [...document.querySelectorAll('.scroller tbody tr:not(.spacer)')].slice(0, 5).map((tr) => tr.cells[1].textContent)")
        press(d, 'button.sort[data-col="Name"]')
        wait(d, lambda d: "▲" in text_of(d, 'button.sort[data-col="Name"]'))
        self.assertEqual(names(), [n for (n,) in self.db.all("SELECT Name FROM Company ORDER BY Name, CompanyID LIMIT 5")])
        press(d, 'button.sort[data-col="Name"]')
        wait(d, lambda d: "▼" in text_of(d, 'button.sort[data-col="Name"]'))
        self.assertEqual(names()[0], BIG_NAME)  # "Z" after every other name's first letter
        search = d.find_element(By.ID, "search")
        search.send_keys("großkunde")
        wait(d, lambda d: text_of(d, "#list-count") == f"1 of {COMPANIES}")
        search.clear()
        search.send_keys("hauptstraße 1")  # in the street too
        want = self.db.one("SELECT COUNT(*) FROM Company WHERE lower(Street) LIKE '%hauptstraße 1%'")[0]
        wait(d, lambda d: text_of(d, "#list-count") == f"{want} of {COMPANIES}")
        c.shot("companies")
        d.execute_script("document.body.dataset.drawn = ''")
        d.find_element(By.CSS_SELECTOR, ".scroller tbody tr:not(.spacer) a").click()
        c.drawn("row")
        self.assertTrue(text_of(d, "#owner-count"))

    def test_5_licences_sorted_by_their_company_s_name(self):
        c, d = self.a, self.a.driver
        c.go("#/licences?search=", "licences")  # an address that names a filter sets them all: none
        self.assertEqual(text_of(d, "#licence-count"), f"{LICENCES} of {LICENCES}")
        press(d, 'button.sort[data-col="CompanyID"]')
        wait(d, lambda d: "▲" in text_of(d, 'button.sort[data-col="CompanyID"]'))
        first = self.db.one("SELECT c.Name FROM License l JOIN Company c USING (CompanyID) ORDER BY c.Name LIMIT 1")[0]
        self.assertRegex(text_of(d, ".scroller tbody tr:not(.spacer) td:nth-child(2)"), rf"^{first} \(\d+\)$")
        press(d, 'button.sort[data-col="CompanyID"]')
        wait(d, lambda d: "▼" in text_of(d, 'button.sort[data-col="CompanyID"]'))
        self.assertEqual(text_of(d, ".scroller tbody tr:not(.spacer) td:nth-child(2)"), f"{BIG_NAME} ({BIG_COMPANY})")

    def test_6_a_reader_sees_the_pages_without_controls_to_change(self):
        c, d = self.a, self.a.driver
        c.open("#/start")
        d.execute_script("sessionStorage.clear()")
        d.refresh()
        c.login("rita", "rita-pw")
        c.drawn("start")
        self.assertEqual(figures_shown(d), self.db.figures())
        c.go(f'#/row/Company/{{"CompanyID":{BIG_COMPANY}}}', "row")
        self.assertEqual(text_of(d, "#owner-count"), str(BIG_COUNT))
        for label in ("Edit", "Delete"):
            self.assertEqual(d.find_elements(By.LINK_TEXT, label), [], label)
        self.assertTrue(d.find_elements(By.ID, "owner-list"))
        for view in ("companies", "products"):
            c.go(f"#/{view}", view)
            self.assertEqual(d.find_elements(By.LINK_TEXT, "New row"), [], view)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
