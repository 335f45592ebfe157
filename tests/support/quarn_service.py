"""The real QuarnhubManagerService for the benchmarks and the browser tests: a temporary folder of
its own (the program hard-linked beside its settings file, documents, logs), a free loopback port,
an encrypted password made by the program itself, started and stopped by its process id. Also
the few process figures the benchmarks read from /proc."""
import base64
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

PROGRAM = "QuarnhubManagerService"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, what="the service", deadline=20.0):
    """Returns once something accepts on the port; RuntimeError when proc ends or time runs out."""
    end = time.monotonic() + deadline
    while True:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} ended at start-up (exit {proc.returncode})")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            if time.monotonic() > end:
                raise RuntimeError(f"{what} did not listen on port {port}") from None
            time.sleep(0.02)


def stop_process(proc, timeout=30):
    """SIGTERM, then SIGKILL when it has not ended within timeout seconds."""
    if proc is not None and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def status_kib(pid, field):
    """A memory figure of /proc/<pid>/status in KiB (VmRSS, VmHWM, ...); 0 when absent."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """User and system CPU time of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Service:
    """One running service. password and settings_key default to random ones; extra_settings are
    further lines of section General; admin=True also opens the admin listener (self.admin);
    wrapper: a command that runs the program (e.g. prlimit with its options), which must exec it."""

    def __init__(self, build_dir, database, password=None, settings_key=None, extra_settings="", env=None,
                 log_level=3, admin=False, prefix="quarn-service-", wrapper=None):
        self.folder = tempfile.mkdtemp(prefix=prefix)
        bin_dir = os.path.join(self.folder, "bin")
        for name in ("bin", "docs", "logs"):
            os.makedirs(os.path.join(self.folder, name))
        self.program = os.path.join(bin_dir, PROGRAM)
        try:
            os.link(os.path.join(build_dir, PROGRAM), self.program)
        except OSError:
            shutil.copy2(os.path.join(build_dir, PROGRAM), self.program)
        self.password = password or secrets.token_hex(12)
        self.env = dict(os.environ, QUARN_SETTINGS_KEY=settings_key or secrets.token_hex(16),
                        QUARN_COMMON_DOCUMENTS=os.path.join(self.folder, "docs"),
                        LOGS_DIRECTORY=os.path.join(self.folder, "logs"), **(env or {}))
        for name in ("NOTIFY_SOCKET", "JOURNAL_STREAM"):
            self.env.pop(name, None)
        stored = subprocess.run([self.program, "--encrypt-password"], input=self.password + "\n", text=True,
                                capture_output=True, env=self.env, check=True).stdout.strip()
        self.port = free_port()
        self.admin = free_port() if admin else 0
        with open(self.program + ".settings", "w", encoding="utf-8") as f:
            f.write(f"[General]\nPort={self.port}\nServerUser=admin\nServerPassword={stored}\n"
                    f"PathInfo=ds_manager/\nDataBaseName={database}\nLogLevel={log_level}\n"
                    f"AdminPort={self.admin}\n{extra_settings}")
        self.password_file = os.path.join(self.folder, "password")
        with open(self.password_file, "w", encoding="utf-8") as f:
            f.write(self.password + "\n")
        self.log = os.path.join(self.folder, "service.log")
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen((wrapper or []) + [self.program], env=self.env, stdout=log,
                                         stderr=subprocess.STDOUT)
        try:
            wait_listening(self.port, self.proc)
        except RuntimeError:
            self.stop()
            raise
        self.url = f"http://127.0.0.1:{self.port}/ds_manager/"
        self.rest = self.url + "rest/TServerMethods1/"
        self.auth = "Basic " + base64.b64encode(f"admin:{self.password}".encode()).decode()

    def stop(self):
        stop_process(self.proc)
        shutil.rmtree(self.folder, ignore_errors=True)


def demo_db(build_dir, licences, stats=3):
    """The benchmarks' demo database of that many licences, made once per build folder."""
    cached = os.path.join(build_dir, "bench-data", f"demo-{licences}-{stats}.sdb")
    if not os.path.exists(cached):
        os.makedirs(os.path.dirname(cached), exist_ok=True)
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        subprocess.run([sys.executable, os.path.join(root, "tools", "demo-db", "make-demo-db"), cached,
                        "--licences", str(licences), "--stats-per-licence", str(stats)], check=True,
                       stdout=subprocess.DEVNULL)
    return cached


def print_goals(title, goals):
    """Prints (text, value, "<=" or ">=", goal) rows, each marked met or NOT met."""
    print(f"{title} (goal in brackets):")
    for text, value, op, goal in goals:
        met = value <= goal if op == "<=" else value >= goal
        print(f"  {text} = {value:.2f}  [{op} {goal}]  {'met' if met else 'NOT met'}")


def open_session(url, user, password):
    """The session id the service announces when url is called with Basic credentials."""
    request = urllib.request.Request(url)
    request.add_header("Authorization", "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode())
    with urllib.request.urlopen(request) as reply:
        pragma = reply.headers.get("Pragma", "")
    m = re.match(r"dssession=([0-9]+),", pragma)
    if not m:
        raise RuntimeError(f"no session in the reply (Pragma: {pragma!r})")
    return m.group(1)
