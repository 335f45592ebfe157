#!/usr/bin/python3
"""Links that keep their place, in headless Chromium against the real service: a shared link to a
filtered, sorted list opened in a fresh browser gives the rows sqlite3 gives, in the same order;
a reload keeps the list's state and the first row in sight; Back steps to the previous filter
(a search typed is one step) and to the place the list was left at; a company named with an
U+202E keeps the number beside it in order, and a 10,000-character name leaves the page as wide
as the window (cut, whole in its title and on the licence's page); the company, product, expiry
and state columns are in sight at 1280 px and at 390 px, and the columns chosen are remembered;
the history beyond its newest 500 entries is reached page by page, its filters kept.

Usage: links_flows.py <source dir> <build dir>"""
import json
import os
import sqlite3
import subprocess
import sys
import time
import unittest
from urllib.parse import quote, unquote

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_service as cs  # noqa: E402
from browser_flows import Console, ServiceFlows, choose, css, text_of, wait  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

SOURCE_DIR, BUILD_DIR = sys.argv[1], sys.argv[2]
LICENCES = 10000
HISTORY = 1203                       # entries made before the flows: beyond two pages of 500
RLO_NAME = "Firma \u202Eabc"         # an U+202E with nothing to end it
LONG_NAME = "W" * 10000
RLO_COMPANY, LONG_COMPANY = 1, 2


def fixture(db):
    """Two companies renamed with sqlite3 before the service starts."""
    with sqlite3.connect(db) as c:
        c.execute("UPDATE Company SET Name = ? WHERE CompanyID = ?", (RLO_NAME, RLO_COMPANY))
        c.execute("UPDATE Company SET Name = ? WHERE CompanyID = ?", (LONG_NAME, LONG_COMPANY))


def guids_sqlite(db, where, order):
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as c:
        return [r[0] for r in c.execute(f"SELECT LicenseGUID FROM License WHERE {where} ORDER BY {order}")]


# The rows drawn, by their link to the licence's page, in the order shown.
ROWS_DRAWN = """return [...document.querySelectorAll('.grid tbody tr:not(.spacer)')].map((tr) => {
  const a = tr.querySelector('a[href^="#/licence/"]');
  return a ? decodeURIComponent(a.getAttribute('href').slice('#/licence/'.length)) : null; });"""

# The first row in sight below the list's head: its GUID.
FIRST_IN_SIGHT = """const s = document.querySelector('#main .scroller'); if (!s) return null;
const top = s.getBoundingClientRect().top + s.querySelector('thead').getBoundingClientRect().height;
for (const tr of s.querySelectorAll('tbody tr:not(.spacer)')) {
  const r = tr.getBoundingClientRect();
  if (r.bottom > top + 2) { const a = tr.querySelector('a[href^="#/licence/"]');
    return a ? decodeURIComponent(a.getAttribute('href').slice('#/licence/'.length)) : null; }
}
return null;"""

# Where each character of " (id)" beside a name is drawn, left to right as the text goes: the
# lefts of "(", the digits and ")" in the cell of the first row drawn (column col), or in the
# element of that id.
ID_LAYOUT = """const [col, id, element] = arguments;
const heads = [...document.querySelectorAll('#main .grid thead th button.sort')].map((b) => b.dataset.col);
const tr = document.querySelector('#main .grid tbody tr:not(.spacer)');
const td = element ? document.getElementById(element) : tr.children[heads.indexOf(col)];
const text = `(${id})`;
const walker = document.createTreeWalker(td, NodeFilter.SHOW_TEXT);
for (let n = walker.nextNode(); n; n = walker.nextNode()) {
  const at = n.data.lastIndexOf(text);
  if (at < 0) continue;
  const lefts = [];
  for (let k = 0; k < text.length; k++) {
    const r = document.createRange(); r.setStart(n, at + k); r.setEnd(n, at + k + 1);
    lefts.push(r.getBoundingClientRect().left);
  }
  return lefts;
}
return null;"""

# Whether each named column's head is within the window and within what the list's frame shows
# (its scroll bar not counted).
HEADS_IN_SIGHT = """const names = arguments[0];
const scroller = document.querySelector('#main .scroller'), b = scroller.getBoundingClientRect();
const left = b.left + scroller.clientLeft, right = left + scroller.clientWidth;
return names.map((name) => {
  const th = document.querySelector(`#main .grid th button.sort[data-col="${name}"]`);
  if (!th) return [name, 'not drawn'];
  const r = th.closest('th').getBoundingClientRect();
  return [name, r.left >= 0 && r.right <= innerWidth + 0.5 && r.left >= left - 0.5 && r.right <= right + 0.5];
});"""

ESSENTIAL = ["CompanyID", "ProductID", "ExpiresOn", "Active"]


class LinksFlows(ServiceFlows):
    @classmethod
    def setUpClass(cls):
        cls.folder = cls.make_folder("quarn-console-links-")
        cls.db = cls.demo_database(cls.folder, LICENCES)
        fixture(cls.db)
        cls.service = cls.start_service(cls.db)
        cls.make_history()
        cls.a = cls.open_console(cls.service)

    @classmethod
    def make_history(cls):
        """HISTORY entries, written by quarnctl apply as any client writes them."""
        guids = guids_sqlite(cls.db, "1", "rowid")[:HISTORY]
        changes = {"License": {"update": [{"key": {"LicenseGUID": g}, "set": {"Notes": f"history {n}"}}
                                          for n, g in enumerate(guids)]}}
        path = os.path.join(cls.folder, "changes.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(changes, f)
        subprocess.run([os.path.join(BUILD_DIR, "quarnctl"), "--url", cls.service.url, "--user", cs.USER,
                        "--password-file", cls.service.password_file, "apply", path],
                       check=True, stdout=subprocess.DEVNULL, timeout=60)

    def list_drawn(self, c, count):
        wait(c.driver, lambda d: d.execute_script("return document.body.dataset.drawn") == "licences"
             and text_of(d, "#licence-count") == f"{count} of {LICENCES}")

    def rows(self, c):
        return c.driver.execute_script(ROWS_DRAWN)

    def scroll_list(self, c, top):
        c.driver.execute_script("document.querySelector('#main .scroller').scrollTop = arguments[0]", top)
        time.sleep(0.5)  # the place is kept a moment after the scrolling ends

    def choose_company(self, c, company):
        """Types "(id)" into the company filter's picker and takes its first match; the layout of
        "(id)" in that match as the picker drew it."""
        count = guids_sqlite(self.db, f"CompanyID = {company}", "rowid")
        d = c.driver
        field = css(d, "#f-company-input")
        field.clear()
        field.send_keys(f"({company})")
        option = wait(d, lambda d: d.execute_script(
            "const i = document.getElementById('f-company-input'); return i.getAttribute('aria-activedescendant')"))
        lefts = d.execute_script(ID_LAYOUT, None, company, option)
        field.send_keys(Keys.ENTER)
        wait(d, lambda d: text_of(d, "#licence-count") == f"{len(count)} of {LICENCES}")
        return lefts

    def test_1_shared_link_to_a_filtered_sorted_list(self):
        # Product 2, not blocked, latest expiry first; equal dates in the order read.
        want = guids_sqlite(self.db, "ProductID = 2 AND Active <> 0", "ExpiresOn DESC, rowid")
        self.assertGreater(len(want), 100)
        link = "#/licences?product=2&blocked=no&sort=-ExpiresOn"
        c = self.a  # a browser of its own, as the one a colleague opens the link in
        c.open(link)
        c.login()
        self.list_drawn(c, len(want))
        d = c.driver
        self.assertEqual(d.execute_script("return location.hash"), link)
        drawn = self.rows(c)
        self.assertEqual(drawn, want[:len(drawn)])
        self.assertEqual([css(d, "#f-product").get_attribute("value"), css(d, "#f-blocked").get_attribute("value")],
                         ["2", "no"])
        self.assertEqual(css(d, "th[aria-sort=descending] button").get_attribute("data-col"), "ExpiresOn")
        # The end of the list too: its last rows are sqlite3's last.
        self.scroll_list(c, 10 ** 7)
        wait(d, lambda d: self.rows(c)[-1] == want[-1])
        self.__class__.want = want

    def test_2_reload_keeps_the_list_and_its_place(self):
        c, d = self.a, self.a.driver
        self.scroll_list(c, 300 * 30 + 11)
        first = d.execute_script(FIRST_IN_SIGHT)
        self.assertEqual(first, self.want[300])
        address = d.execute_script("return location.hash")
        d.refresh()
        self.list_drawn(c, len(self.want))
        wait(d, lambda d: d.execute_script(FIRST_IN_SIGHT) == first)
        self.assertEqual(d.execute_script("return location.hash"), address)
        self.assertEqual(d.execute_script("return document.querySelector('#main .scroller').scrollTop"), 300 * 30 + 11)
        c.shot("links-reloaded")

    def test_3_back_steps_to_the_previous_filter_and_place(self):
        c, d = self.a, self.a.driver
        link = d.execute_script("return location.hash")
        choose(d, "#f-blocked", "blocked only")
        blocked = guids_sqlite(self.db, "ProductID = 2 AND Active = 0", "ExpiresOn DESC, rowid")
        self.list_drawn(c, len(blocked))
        wait(d, lambda d: "blocked=yes" in d.execute_script("return location.hash"))
        # A search typed letter by letter is one step.
        css(d, "#search").send_keys("zz-no-such")
        wait(d, lambda d: "search=zz-no-such" in d.execute_script("return location.hash"))
        self.assertEqual(text_of(d, "#licence-count"), f"0 of {LICENCES}")
        d.back()
        self.list_drawn(c, len(blocked))
        self.assertEqual(css(d, "#search").get_attribute("value"), "")
        self.assertEqual(css(d, "#f-blocked").get_attribute("value"), "yes")
        d.back()
        self.list_drawn(c, len(self.want))
        self.assertEqual(d.execute_script("return location.hash"), link)
        wait(d, lambda d: d.execute_script(FIRST_IN_SIGHT) == self.want[300])

        # A licence opened from the list: Back comes to the same place, the licence marked, and
        # the list's address names it (a link shows it in sight).
        opened = self.want[305]
        d.execute_script("document.querySelector(`a[href='#/licence/${encodeURIComponent(arguments[0])}']`).click()", opened)
        c.drawn("licence")
        d.back()
        self.list_drawn(c, len(self.want))
        wait(d, lambda d: d.execute_script(FIRST_IN_SIGHT) == self.want[300])
        self.assertIn(f"row={quote(opened, safe='')}", d.execute_script("return location.hash"))
        marked = d.execute_script("return [...document.querySelectorAll('tr.open a')].map((a) => a.getAttribute('href'))")
        self.assertEqual([unquote(h) for h in marked], [f"#/licence/{opened}"])
        fresh = Console(self.service)
        try:
            fresh.open(d.execute_script("return location.hash"))
            fresh.login()
            self.list_drawn(fresh, len(self.want))
            shown = fresh.driver.execute_script(ROWS_DRAWN)
            self.assertIn(opened, shown)
            self.assertEqual(fresh.errors(), [])
        finally:
            fresh.close()

    def test_4_names_isolated_and_long_names_cut(self):
        c, d = self.a, self.a.driver
        c.go("#/licences?search=", "licences")  # an address naming a filter names them all: none
        picked = self.choose_company(c, RLO_COMPANY)
        self.assertEqual(picked, sorted(picked), f"'({RLO_COMPANY})' in order in the company picker: {picked}")
        lefts = d.execute_script(ID_LAYOUT, "CompanyID", RLO_COMPANY)
        self.assertIsNotNone(lefts, "the number beside the name is shown")
        self.assertEqual(lefts, sorted(lefts), f"'({RLO_COMPANY})' drawn in order, not turned: {lefts}")
        c.shot("links-bidi")

        self.choose_company(c, LONG_COMPANY)
        width = d.execute_script("return innerWidth")
        self.assertLessEqual(d.execute_script("return document.documentElement.scrollWidth"), width)
        lefts = d.execute_script(ID_LAYOUT, "CompanyID", LONG_COMPANY)
        self.assertTrue(lefts and lefts[-1] < width, f"the number beside a long name is in sight: {lefts}")
        title = d.execute_script("return document.querySelector('#main .grid tbody tr:not(.spacer) .named bdi').title")
        self.assertEqual(title, LONG_NAME)
        c.shot("links-long-name")
        guid = self.rows(c)[0]
        c.go(f"#/licence/{quote(guid, safe='')}", "licence")
        self.assertLessEqual(d.execute_script("return document.documentElement.scrollWidth"), width)
        self.assertIn(LONG_NAME, text_of(d, "main"))  # whole on the licence's page

    def test_5_the_columns_that_matter_are_in_sight_at_1280_and_390_px(self):
        c, d = self.a, self.a.driver
        try:
            c.go("#/licences?search=", "licences")
            for size in ((1280, 800), (390, 844), (1280, 800), (390, 844)):
                # Drawn again with the columns that fit when the window's width changes.
                d.set_window_size(*size)
                wait(d, lambda d: all(ok is True for _, ok in d.execute_script(HEADS_IN_SIGHT, ESSENTIAL)))
                self.assertLessEqual(d.execute_script("return document.documentElement.scrollWidth"),
                                     d.execute_script("return innerWidth"))
                # The columns that fit: nothing to scroll sideways.
                self.assertLessEqual(*d.execute_script(
                    "const s = document.querySelector('#main .scroller'); return [s.scrollWidth, s.clientWidth]"))
                c.shot(f"links-columns-{size[0]}")
            # A column chosen is shown and remembered across a reload; "Those that fit" forgets it.
            d.execute_script("document.querySelector('#columns').open = true")
            css(d, "#columns input[data-column=Notes]").click()
            wait(d, lambda d: d.find_elements(By.CSS_SELECTOR, "th button.sort[data-col=Notes]"))
            self.assertIn("Notes", d.execute_script("return localStorage.getItem('quarn.columns.License')"))
            d.refresh()
            c.drawn("licences")
            self.assertTrue(d.find_elements(By.CSS_SELECTOR, "th button.sort[data-col=Notes]"))
            d.execute_script("document.querySelector('#columns').open = true")
            css(d, "#columns-fit").click()
            wait(d, lambda d: not d.find_elements(By.CSS_SELECTOR, "th button.sort[data-col=Notes]"))
            self.assertIsNone(d.execute_script("return localStorage.getItem('quarn.columns.License')"))
        finally:
            d.set_window_size(1280, 800)

    def test_6_history_beyond_its_newest_500(self):
        c, d = self.a, self.a.driver
        c.go("#/history", "history")
        seqs = lambda d: [int(e.text.split()[0][1:]) for e in d.find_elements(By.CSS_SELECTOR, "li.entry strong")]  # noqa: E731
        first = seqs(d)
        self.assertEqual(len(first), 500)
        self.assertEqual(first[0], HISTORY)
        pages = [first]
        while d.find_elements(By.CSS_SELECTOR, "a[rel=next]"):
            d.execute_script("document.body.dataset.drawn = ''")
            css(d, "a[rel=next]").click()
            c.drawn("history")
            pages.append(seqs(d))
        self.assertEqual([len(p) for p in pages], [500, 500, HISTORY - 1000])
        self.assertEqual([s for p in pages for s in p], list(range(HISTORY, 0, -1)))  # every entry, once
        self.assertIn("upto=", d.execute_script("return location.hash"))
        c.shot("links-history-last-page")
        d.refresh()  # the page is in the address
        c.drawn("history")
        self.assertEqual(seqs(d), pages[-1])
        d.back()
        c.drawn("history")
        self.assertEqual(seqs(d), pages[1])
        # A filter is kept from page to page.
        d.execute_script("document.body.dataset.drawn = ''")
        choose(d, "#h-table", "License")
        wait(d, lambda d: "table=License" in d.execute_script("return location.hash"))
        css(d, "a[rel=next]").click()
        wait(d, lambda d: "upto=" in d.execute_script("return location.hash"))
        c.drawn("history")
        self.assertEqual(css(d, "#h-table").get_attribute("value"), "License")
        self.assertEqual(seqs(d)[0], HISTORY - 500)

    def test_7_other_views_keep_their_scroll(self):
        c, d = self.a, self.a.driver
        scroll = "return document.querySelector('#main .scroller').scrollTop"
        for view, link in (("companies", "row"), ("view", "licence")):
            c.go(f"#/{view}", view)
            d.execute_script("document.querySelector('#main .scroller').scrollTop = 600")
            time.sleep(0.5)
            top = d.execute_script(scroll)
            self.assertGreater(top, 0)
            d.execute_script("""const s = document.querySelector('#main .scroller'), b = s.getBoundingClientRect();
                const rows = [...s.querySelectorAll('tbody tr')].filter((tr) => tr.getBoundingClientRect().top > b.top + 40);
                rows[0].querySelector('a').click();""")
            c.drawn(link)
            d.back()
            c.drawn(view)
            wait(d, lambda d: d.execute_script(scroll) == top)

        # The companies' search and sort are in the address too: a reload keeps them, Back
        # returns to the list before them.
        c.go("#/companies", "companies")
        css(d, "th button.sort[data-col=Name]").click()
        css(d, "th button.sort[data-col=Name]").click()
        wait(d, lambda d: d.execute_script("return location.hash") == "#/companies?sort=-Name")
        css(d, "#search").send_keys("gmbh")
        wait(d, lambda d: d.execute_script("return location.hash") == "#/companies?search=gmbh&sort=-Name")
        with sqlite3.connect(f"file:{self.db}?mode=ro", uri=True) as db:
            want = [r[0] for r in db.execute("SELECT Name FROM Company WHERE Name LIKE '%gmbh%' ORDER BY Name DESC")]
        names = lambda d: [t.text for t in d.find_elements(By.CSS_SELECTOR, "#main .grid tbody tr:not(.spacer) td:nth-child(2)")]  # noqa: E731
        wait(d, lambda d: names(d) == want[:len(names(d))] and names(d))
        d.refresh()
        c.drawn("companies")
        self.assertEqual(css(d, "#search").get_attribute("value"), "gmbh")
        wait(d, lambda d: names(d) and names(d) == want[:len(names(d))])
        d.back()
        c.drawn("companies")
        self.assertEqual(css(d, "#search").get_attribute("value"), "")
        self.assertEqual(d.execute_script("return location.hash"), "#/companies?sort=-Name")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
