"""The real QuarnhubManagerService on a free loopback port for the browser tests and the
benchmark: its own temporary folder (program hard-linked beside its settings file, data,
logs), a demo database, started and stopped by its process id; and Chromium driven by
chromedriver."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

SETTINGS_KEY = "console-tests-settings-key"
USER = "admin"
PASSWORD = "Pa55:wörd"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_demo_db(source_dir, path, licences, stats=3):
    subprocess.run(["python3", os.path.join(source_dir, "tools/demo-db/make-demo-db"), "--force",
                    "--licences", str(licences), "--stats-per-licence", str(stats), path],
                   check=True, stdout=subprocess.DEVNULL)


class Service:
    def __init__(self, build_dir, database, extra_settings="", env=None):
        self.folder = tempfile.mkdtemp(prefix="quarn-console-")
        bin_dir = os.path.join(self.folder, "bin")
        os.makedirs(bin_dir)
        os.makedirs(os.path.join(self.folder, "docs"))
        os.makedirs(os.path.join(self.folder, "logs"))
        program = os.path.join(bin_dir, "QuarnhubManagerService")
        try:
            os.link(os.path.join(build_dir, "QuarnhubManagerService"), program)
        except OSError:
            shutil.copy2(os.path.join(build_dir, "QuarnhubManagerService"), program)
        self.env = dict(os.environ, QUARN_SETTINGS_KEY=SETTINGS_KEY,
                        QUARN_COMMON_DOCUMENTS=os.path.join(self.folder, "docs"),
                        LOGS_DIRECTORY=os.path.join(self.folder, "logs"), **(env or {}))
        for name in ("NOTIFY_SOCKET", "JOURNAL_STREAM"):
            self.env.pop(name, None)
        stored = subprocess.run([program, "--encrypt-password"], input=PASSWORD + "\n", text=True,
                                capture_output=True, env=self.env, check=True).stdout.strip()
        self.port = free_port()
        with open(program + ".settings", "w", encoding="utf-8") as f:
            f.write(f"[General]\nPort={self.port}\nServerUser={USER}\nServerPassword={stored}\n"
                    f"PathInfo=ds_manager/\nDataBaseName={database}\nLogLevel=2\n{extra_settings}")
        self.stderr = open(os.path.join(self.folder, "stderr.log"), "wb")
        self.process = subprocess.Popen([program], env=self.env, stdout=self.stderr, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 15
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("the service did not start")
                time.sleep(0.02)
        self.url = f"http://127.0.0.1:{self.port}/ds_manager/"

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.stderr.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def call(self, path, method="GET", body=None, session=None):
        """One REST call with the test credentials (or a session); (status, headers, JSON or text)."""
        request = urllib.request.Request(self.url + path, data=body, method=method)
        if session:
            request.add_header("Pragma", f"dssession={session}")
        else:
            import base64
            request.add_header("Authorization", "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode())
        try:
            with urllib.request.urlopen(request, timeout=60) as r:
                status, headers, data = r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            status, headers, data = e.code, e.headers, e.read()
        try:
            return status, headers, json.loads(data)
        except ValueError:
            return status, headers, data.decode("utf-8", "replace")


def chromium(width=1280, height=800):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service as DriverService
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    profile = tempfile.mkdtemp(prefix="quarn-chromium-")
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", f"--user-data-dir={profile}", f"--window-size={width},{height}"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=DriverService("/usr/bin/chromedriver"), options=options)
    driver.quarn_profile = profile
    return driver


def quit_browser(driver):
    try:
        driver.quit()
    finally:
        shutil.rmtree(driver.quarn_profile, ignore_errors=True)
