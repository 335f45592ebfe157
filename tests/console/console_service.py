"""The real QuarnhubManagerService (tests/support/quarn_service.py) with the console tests'
credentials and a demo database, for the browser tests and the benchmark; and Chromium driven
by chromedriver."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import npm_tree  # noqa: E402
import quarn_service  # noqa: E402

SETTINGS_KEY = "console-tests-settings-key"
USER = "admin"
PASSWORD = "Pa55:wörd"


def make_demo_db(source_dir, path, licences, stats=3):
    subprocess.run(["python3", os.path.join(source_dir, "tools/demo-db/make-demo-db"), "--force",
                    "--licences", str(licences), "--stats-per-licence", str(stats), path],
                   check=True, stdout=subprocess.DEVNULL)


def kept_demo_db(source_dir, build_dir, licences, copy_to):
    """Copies the browser tests' demo database to copy_to. It is generated once per build folder,
    under a private name moved in place, so tests running side by side never see it half made."""
    kept = os.path.join(build_dir, "console-test-data", f"demo-{licences}.sdb")
    if not os.path.exists(kept):
        os.makedirs(os.path.dirname(kept), exist_ok=True)
        making = f"{kept}.{os.getpid()}.tmp"
        make_demo_db(source_dir, making, licences, stats=3)
        os.replace(making, kept)
    shutil.copyfile(kept, copy_to)


def add_user(service, name, role):
    """An account made on the service's host (--add-user), with the password "<name>-pw"."""
    subprocess.run([service.program, "--add-user", name, "--role", role], input=f"{name}-pw\n",
                   text=True, env=service.env, check=True, capture_output=True)


def demo_service(source_dir, build_dir, licences, prefix):
    """The service on a copy of the kept demo database in a new folder: (folder, service)."""
    folder = tempfile.mkdtemp(prefix=prefix)
    db = os.path.join(folder, "Console.sdb")
    kept_demo_db(source_dir, build_dir, licences, db)
    return folder, Service(build_dir, db)


class Service(quarn_service.Service):
    def __init__(self, build_dir, database, extra_settings="", env=None):
        super().__init__(build_dir, database, password=PASSWORD, settings_key=SETTINGS_KEY,
                         extra_settings=extra_settings, env=env, log_level=2, prefix="quarn-console-")
        self.build_dir = build_dir

    def call(self, path, method="GET", body=None, session=None):
        """One REST call with the test credentials (or a session); (status, headers, JSON or text)."""
        request = urllib.request.Request(self.url + path, data=body, method=method)
        if session:
            request.add_header("Pragma", f"dssession={session}")
        else:
            request.add_header("Authorization", self.auth)
        try:
            with urllib.request.urlopen(request, timeout=60) as r:
                status, headers, data = r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            status, headers, data = e.code, e.headers, e.read()
        try:
            return status, headers, json.loads(data)
        except ValueError:
            return status, headers, data.decode("utf-8", "replace")


def chromium(width=1280, height=800, network_log=False, extra_args=(), env=None):
    """Headless Chromium; network_log: its network events too (driver.get_log("performance"));
    extra_args: further switches; env: variables for the browser's environment (on Linux its
    language comes from LANGUAGE and LANG, not from --lang)."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service as DriverService
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    profile = tempfile.mkdtemp(prefix="quarn-chromium-")
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", f"--user-data-dir={profile}", f"--window-size={width},{height}",
                *extra_args):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", **({"performance": "ALL"} if network_log else {})})
    # chromedriver ends with the test process, and takes its browser with it.
    driver_service = DriverService("/usr/bin/chromedriver", popen_kw={"preexec_fn": quarn_service.ends_with_parent()},
                                   env=dict(os.environ, **env) if env else None)
    try:
        driver = webdriver.Chrome(service=driver_service, options=options)
    except Exception:
        driver_service.stop()
        shutil.rmtree(profile, ignore_errors=True)
        raise
    driver.quarn_profile = profile
    driver.quarn_quit = quarn_service.on_exit(lambda: quit_browser(driver))
    return driver


def quit_browser(driver):
    quarn_service.done(driver.quarn_quit)
    try:
        driver.quit()
    finally:
        shutil.rmtree(driver.quarn_profile, ignore_errors=True)


# ---- axe-core: the accessibility check of every view a flow draws ----------------------------

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
_axe_source = {}


def axe_source(build_dir):
    """axe-core's script, from npm as tests/console/package-lock.json pins it (npm ci into
    <build>/console-npm the first time)."""
    if build_dir not in _axe_source:
        modules = npm_tree.installed(TESTS_DIR, os.path.join(build_dir, "console-npm"))
        with open(os.path.join(modules, "axe-core", "axe.min.js"), encoding="utf-8") as f:
            _axe_source[build_dir] = f.read()
    return _axe_source[build_dir]


def axe_violations(driver, build_dir, only=None):
    """axe-core's violations on the page as it is now, every impact and every rule (only: the
    rules to run, e.g. ["color-contrast"]), as lines "rule (impact): help: target: summary".
    The script is put into the page through the driver, so the page's own policy need not allow
    it; the page is not changed otherwise."""
    if not driver.execute_script("return typeof window.axe === 'object'"):
        driver.execute_script(axe_source(build_dir))
    result = driver.execute_async_script("""
        const [only, done] = arguments;
        const options = { resultTypes: ['violations'] };
        if (only) options.runOnly = { type: 'rule', values: only };
        axe.run(document, options).then(
          (r) => done(r.violations.map((v) => v.nodes.map((n) =>
            `${v.id} (${v.impact}): ${v.help}: ${n.target.join(' ')}: ${(n.failureSummary || '').replace(/\\s+/g, ' ')}`)).flat()),
          (e) => done(['axe failed: ' + e]));""", only)
    return result


def assert_accessible(driver, build_dir, where="", only=None):
    """Fails (AssertionError) on any violation axe-core finds on the page as it is now."""
    found = axe_violations(driver, build_dir, only)
    if found:
        raise AssertionError(f"axe-core finds {len(found)} violation(s) on {where or driver.current_url}:\n" + "\n".join(found))
