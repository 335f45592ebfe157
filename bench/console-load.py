#!/usr/bin/python3
"""The browser console, measured in headless Chromium with the Performance API against the
real service on a loopback port: from pressing "Log in" to the licences list drawn, for
10,000 and 100,000 licences, with the database unchanged since the last read (the service
keeps its results) and freshly changed (written by another program just before); a search
keystroke to the filtered list drawn at 100,000 licences; from an edit's Apply (and from Refresh)
to the list drawn current again at 100,000 licences, with the bytes received; the start page
(what needs attention) drawn after login at 100,000 licences; 20,000 companies read and drawn;
the bytes of the page's own files.
Each figure is the median of a few runs; ratios against the goals are printed, never asserted.

Usage: console-load.py <build dir>"""
import os
import sqlite3
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "console"))
import console_service as cs  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

RUNS = int(os.environ.get("QUARN_BENCH_CONSOLE_RUNS", "3"))
COMPANIES = 20000


def wait(driver, test, timeout=120):
    try:
        return WebDriverWait(driver, timeout, poll_frequency=0.01).until(lambda d: test(d))
    except Exception:
        print(driver.execute_script("return document.body.innerText")[:800], file=sys.stderr)
        print([e["message"] for e in driver.get_log("browser")], file=sys.stderr)
        raise


def log_in(driver, service, fragment, drawn):
    """One fresh page at the fragment: log in, wait for the view drawn."""
    driver.get("about:blank")  # the same address again would only move to its fragment
    driver.get(service.url + "console/" + fragment)
    wait(driver, lambda d: d.find_elements(By.ID, "login-password"))
    user = driver.find_element(By.ID, "login-user")
    user.clear()  # the tab remembers the last user name
    user.send_keys(cs.USER)
    driver.find_element(By.ID, "login-password").send_keys(cs.PASSWORD + Keys.ENTER)
    wait(driver, lambda d: d.execute_script("return document.body.dataset.drawn") == drawn)


def login_to_start(driver, service):
    """One fresh page: log in, wait for the start page's figures; ms from "Log in" to them drawn."""
    log_in(driver, service, "", "start")
    return driver.execute_script("return performance.measure('start', 'login-start', 'start-drawn').duration")


def companies_drawn(driver, service):
    """Logged in on the small settings page, then to the companies' list: ms from the address
    changed to the list drawn (their read, decoding and drawing)."""
    log_in(driver, service, "#/settings", "settings")
    driver.execute_script("performance.clearMarks('companies-drawn'); performance.mark('to-companies'); location.hash = '#/companies'")
    wait(driver, lambda d: d.execute_script("return performance.getEntriesByName('companies-drawn').length") > 0)
    return driver.execute_script("return performance.measure('companies', 'to-companies', 'companies-drawn').duration")


def login_to_list(driver, service):
    """One fresh page: log in, wait for the list; the page's own measures in ms."""
    log_in(driver, service, "#/licences", "licences")
    # The mark is set in the frame after the list's rows were put into the page. Beside the
    # whole: the login's requests; the licences' request from sent to its reply's first byte (the
    # service's work), to its last byte, and the page's decoding of the data set (Resource
    # Timing, the page's own measures).
    figures = driver.execute_script("""
        const whole = performance.measure('login', 'login-start', 'licences-drawn').duration;
        const request = performance.getEntriesByType('resource').filter((r) => r.name.includes('/GetLicenses')).pop();
        const decode = performance.getEntriesByName('decode GetLicenses').pop();
        // The login's own requests (Chromium lists no timing for the one that carries the
        // credentials), from the page's marks around them.
        const login = performance.getEntriesByName('login-done').length ? performance.measure('login request', 'login-start', 'login-done').duration : NaN;
        return [whole, request.responseStart - request.requestStart, request.responseEnd - request.responseStart,
                decode ? decode.duration : NaN, login];""")
    return [float("nan") if f is None else f for f in figures]  # NaN travels as null


def heap_mb(driver):
    """The page's JavaScript heap in MB as it is (with what the collector has not yet taken) and
    after a full garbage collection (the browser started with --expose-gc and precise memory
    figures)."""
    return [b / 1e6 for b in driver.execute_script("""
        const before = performance.memory.usedJSHeapSize;
        window.gc(); window.gc();
        return [before, performance.memory.usedJSHeapSize];""")]


def logout(driver):
    driver.find_element(By.ID, "logout").click()
    wait(driver, lambda d: d.find_elements(By.ID, "login-password"))


def keystroke(driver):
    """Types one letter into the search field; ms from the input event to the list drawn."""
    driver.execute_script("performance.clearMarks('list-drawn'); performance.clearMarks('filter-start')")
    field = driver.find_element(By.ID, "search")
    field.send_keys("k")
    wait(driver, lambda d: d.execute_script("return performance.getEntriesByName('list-drawn').length") > 0)
    ms = driver.execute_script("return performance.measure('key', 'filter-start', 'list-drawn').duration")
    field.send_keys(Keys.BACKSPACE)
    wait(driver, lambda d: d.execute_script("return performance.getEntriesByName('list-drawn').length") > 1)
    return ms


def current_again(driver, how):
    """ms and bytes received from pressing Apply (how "apply": a licence's edit waiting on the
    review list) or Refresh (how "refresh") to the licences list drawn current again; the bytes
    are the replies' as Resource Timing counts them (headers and bodies as sent, compressed),
    the change set sent with the edit aside."""
    return driver.execute_async_script("""
        const [how, done] = arguments;
        performance.setResourceTimingBufferSize(100000);
        performance.clearResourceTimings();
        performance.clearMarks('licences-drawn');
        performance.mark('current-start');
        const drawn = () => {
          const w = setInterval(() => {
            if (document.body.dataset.drawn !== 'licences' || !performance.getEntriesByName('licences-drawn').length) return;
            clearInterval(w);
            const ms = performance.getEntriesByName('licences-drawn').pop().startTime - performance.getEntriesByName('current-start').pop().startTime;
            const replies = performance.getEntriesByType('resource').filter((r) => r.name.includes('/rest/'));
            done([ms, replies.reduce((n, r) => n + r.transferSize, 0), replies.map((r) => r.name.split('/rest/')[1].split('/').slice(0, 2).join('/'))]);
          }, 1);
        };
        document.body.dataset.drawn = '';
        if (how === 'refresh') { document.getElementById('refresh').click(); drawn(); return; }
        document.getElementById('apply').click();
        const t = setInterval(() => {
          const o = document.getElementById('outcome');
          if (!o || !/Applied 1/.test(o.textContent)) return;
          clearInterval(t);
          location.hash = '#/licences';
          drawn();
        }, 1);""", how)


def edit_waiting(driver, guid, notes):
    """A licence's Notes edited and put on the review list (not yet applied)."""
    driver.execute_script("document.body.dataset.drawn = ''; location.hash = arguments[0]", f"#/licence/{guid}")
    wait(driver, lambda d: d.execute_script("return document.body.dataset.drawn") == "licence")
    driver.find_element(By.LINK_TEXT, "Edit").click()
    wait(driver, lambda d: d.execute_script("return document.body.dataset.drawn") == "edit")
    box = driver.find_element(By.CSS_SELECTOR, "[name='Notes-null']")
    if box.is_selected():
        box.click()
        wait(driver, lambda d: not d.find_element(By.CSS_SELECTOR, "[name='Notes-null']").is_selected())
    field = driver.find_element(By.NAME, "Notes")
    field.clear()
    field.send_keys(notes + Keys.ENTER)
    wait(driver, lambda d: d.execute_script("return document.body.dataset.drawn") == "review")


def page_bytes(driver):
    return driver.execute_script("""
        const nav = performance.getEntriesByType('navigation')[0];
        const own = performance.getEntriesByType('resource').filter((r) => r.name.includes('/console/'));
        return [nav.decodedBodySize + own.reduce((n, r) => n + r.decodedBodySize, 0), own.length + 1];""")


def touch(database):
    with sqlite3.connect(database) as db:
        db.execute("UPDATE Settings SET Value = ? WHERE SettingID = (SELECT MIN(SettingID) FROM Settings)",
                   (str(time.time()),))


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    data = os.path.join(build, "bench-data")
    os.makedirs(data, exist_ok=True)
    results = {}
    size = None
    for licences in (10000, 100000):
        database = os.path.join(data, f"console-{licences}.sdb")
        if not os.path.exists(database):
            cs.make_demo_db(ROOT, database, licences, stats=3)
        service = cs.Service(build, database)
        driver = cs.chromium(extra_args=("--js-flags=--expose-gc", "--enable-precise-memory-info"))
        print(f"console-load: {licences} licences", file=sys.stderr)
        try:
            login_to_list(driver, service)  # the first read of the service, not counted
            if size is None:
                size = page_bytes(driver)  # a fresh browser: every file fetched, none from its cache
            logout(driver)
            results[f"heap {licences}"] = heap_mb(driver)  # the list drawn, nothing searched yet
            unchanged, fresh = [], []
            for _ in range(RUNS):
                unchanged.append(login_to_list(driver, service))
                logout(driver)
                touch(database)
                fresh.append(login_to_list(driver, service))
                if licences == 100000 and "key" not in results:
                    keys = [keystroke(driver) for _ in range(5)]
                    results["key"] = statistics.median(keys)
                    results["heap searched"] = heap_mb(driver)  # with the search text made
                if licences == 100000:
                    # An edit applied, then the list current again: from the change history.
                    with sqlite3.connect(database) as db:
                        guid = db.execute("SELECT LicenseGUID FROM License ORDER BY rowid LIMIT 1").fetchone()[0]
                    edit_waiting(driver, guid, f"Edited at {time.time()}")
                    results.setdefault("edit", []).append(current_again(driver, "apply"))
                    results.setdefault("refresh", []).append(current_again(driver, "refresh"))
                    touch(database)  # another program writes: the licences are read whole
                    results.setdefault("reread", []).append(current_again(driver, "refresh"))
                logout(driver)
            median = lambda runs: [statistics.median(r[k] for r in runs) for k in range(5)]  # noqa: E731
            results[licences] = (median(unchanged), median(fresh))
            if licences == 100000:
                starts = []
                for _ in range(RUNS):
                    starts.append(login_to_start(driver, service))
                    logout(driver)
                results["start"] = statistics.median(starts)
        finally:
            cs.quit_browser(driver)
            service.stop()

    database = os.path.join(data, f"console-companies-{COMPANIES}.sdb")
    if not os.path.exists(database):
        subprocess.run(["python3", os.path.join(ROOT, "tools/demo-db/make-demo-db"), "--licences", "1000",
                        "--companies", str(COMPANIES), "--stats-per-licence", "1", database], check=True, stdout=subprocess.DEVNULL)
    service = cs.Service(build, database)
    driver = cs.chromium()
    print(f"console-load: {COMPANIES} companies", file=sys.stderr)
    try:
        companies_drawn(driver, service)  # the first read of the service, not counted
        logout(driver)
        runs = []
        for _ in range(RUNS):
            runs.append(companies_drawn(driver, service))
            logout(driver)
        results["companies"] = statistics.median(runs)
    finally:
        cs.quit_browser(driver)
        service.stop()

    print(f"browser console in headless Chromium, median of {RUNS} runs, load average {os.getloadavg()[0]:.2f}")
    rows = [
        ("login -> list, 10,000 licences, unchanged", results[10000][0], 1000),
        ("login -> list, 10,000 licences, fresh", results[10000][1], 1000),
        ("login -> list, 100,000 licences, unchanged", results[100000][0], 3000),
        ("login -> list, 100,000 licences, fresh", results[100000][1], 3000),
        ("search keystroke -> list, 100,000 licences", [results["key"]], 100),
        ("login -> start page, 100,000 licences", [results["start"]], 1000),
        (f"companies read and drawn, {COMPANIES:,} companies", [results["companies"]], 500),
    ]
    for text, figures, goal in rows:
        ms = figures[0]
        print(f"  {text:<46}{ms:>9.1f} ms  ratio {ms / goal:.2f}  [<= 1 for {goal} ms]  {'met' if ms <= goal else 'NOT met'}")
        if len(figures) > 1:
            print(f"    of which the login's requests {figures[4]:.0f} ms; the licences: the service until its first byte"
                  f" {figures[1]:.0f} ms, the transfer {figures[2]:.0f} ms, the page's decoding {figures[3]:.0f} ms")
    current = [("edit applied -> list current, 100,000 licences", "edit", (300, 100000)),
               ("Refresh, nothing changed, 100,000 licences", "refresh", (300, 100000)),
               ("Refresh after another program wrote, 100,000", "reread", (None, None))]
    for text, name, (goal_ms, goal_bytes) in current:
        ms = statistics.median(r[0] for r in results[name])
        received = statistics.median(r[1] for r in results[name])
        verdict = "" if goal_ms is None else (
            f"  ratio {ms / goal_ms:.2f} and {received / goal_bytes:.2f}  [<= 1 for {goal_ms} ms and {goal_bytes // 1000} KB]"
            f"  {'met' if ms <= goal_ms and received <= goal_bytes else 'NOT met'}")
        print(f"  {text:<46}{ms:>9.1f} ms  {received / 1000:>8.1f} KB received{verdict}")
        print(f"    requests: {', '.join(results[name][-1][2])}")
    heaps = [("JS heap, list of 10,000 licences drawn", results["heap 10000"], None),
             ("JS heap, list of 100,000 licences drawn", results["heap 100000"], 80),
             ("JS heap, 100,000 licences after searching", results["heap searched"], 80)]
    for text, (before, mb), goal in heaps:
        verdict = f"ratio {mb / goal:.2f}  [<= 1 for {goal} MB]  {'met' if mb <= goal else 'NOT met'}" if goal else ""
        print(f"  {text:<46}{mb:>9.1f} MB  {verdict}")
        print(f"    after a full garbage collection; before it {before:.1f} MB")
    print(f"  page's own files: {size[0]} bytes in {size[1]} files  ratio {size[0] / 300000:.2f}  [<= 1 for 300 KB]")


if __name__ == "__main__":
    main()
