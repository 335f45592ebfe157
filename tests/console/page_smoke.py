#!/usr/bin/python3
"""One page load and one read of the browser console against a running service (the Windows
form under Wine uses it): the page loads, logs in, draws the licences list with the expected
number of rows, and the browser's console holds no error.

Usage: page_smoke.py <console url> <user> <password> <licences>"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_service as cs  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


def main():
    url, user, password, licences = sys.argv[1:5]
    driver = cs.chromium()
    try:
        driver.get(url)
        WebDriverWait(driver, 30).until(lambda d: d.find_elements(By.ID, "login-password"))
        driver.find_element(By.ID, "login-user").send_keys(user)
        driver.find_element(By.ID, "login-password").send_keys(password + Keys.ENTER)
        WebDriverWait(driver, 60).until(lambda d: d.execute_script("return document.body.dataset.drawn") == "licences")
        count = driver.find_element(By.ID, "licence-count").text
        errors = [e["message"] for e in driver.get_log("browser") if e["level"] in ("SEVERE", "WARNING")]
    finally:
        cs.quit_browser(driver)
    if count != f"{licences} of {licences}" or errors:
        print(f"console: list shows {count!r}, browser console: {errors}", file=sys.stderr)
        return 1
    print(f"console: {count} licences drawn")
    return 0


if __name__ == "__main__":
    sys.exit(main())
