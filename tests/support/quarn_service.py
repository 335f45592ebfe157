"""The real QuarnhubManagerService for the benchmarks and the browser tests: a temporary folder of
its own (the program hard-linked beside its settings file, documents, logs), a free loopback port,
an encrypted password made by the program itself, started and stopped by its process id. Also
the few process figures the benchmarks read from /proc.

Whatever ends the test, what it started is stopped: a normal end or an exception through stop()
or the cleanups registered with on_exit (atexit), SIGTERM (CTest's timeout, Ctrl-C's kin) by
a handler that runs those cleanups first, and the test process's sudden death (SIGKILL, a
crash) because every process started through popen() gets SIGTERM when its parent ends (Linux's
parent-death signal)."""
import atexit
import base64
import ctypes
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

PROGRAM = "QuarnhubManagerService"
PR_SET_PDEATHSIG = 1

_cleanups = []  # what on_exit registered and has not yet run, newest last


def _run_cleanups():
    while _cleanups:
        cleanup = _cleanups.pop()
        try:
            cleanup()
        except Exception as error:  # noqa: BLE001 - the others must still run
            print(f"cleanup failed: {error}", file=sys.stderr)


def _on_sigterm(signum, frame):
    _run_cleanups()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


def on_exit(cleanup):
    """Runs cleanup when the process ends (normally, by an exception or by SIGTERM) unless
    done(cleanup) came first. Returns cleanup."""
    if not _cleanups and threading.current_thread() is threading.main_thread() \
            and signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
        signal.signal(signal.SIGTERM, _on_sigterm)
    _cleanups.append(cleanup)
    return cleanup


def done(cleanup):
    if cleanup in _cleanups:
        _cleanups.remove(cleanup)


atexit.register(_run_cleanups)


def ends_with_parent():
    """A preexec_fn for Popen: the child gets SIGTERM when the process that starts it ends.
    Only from the main thread (the signal follows the starting thread, not the process)."""
    if threading.current_thread() is not threading.main_thread():
        return None
    parent = os.getpid()
    libc = ctypes.CDLL(None, use_errno=True)

    def setup():
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
        if os.getppid() != parent:  # the parent ended before the signal was asked for
            os.kill(os.getpid(), signal.SIGTERM)
    return setup


def popen(args, **kwargs):
    """subprocess.Popen for a process the test stops by its process id (stop_process)."""
    return subprocess.Popen(args, preexec_fn=ends_with_parent(), **kwargs)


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
            self.proc = popen((wrapper or []) + [self.program], env=self.env, stdout=log, stderr=subprocess.STDOUT)
        on_exit(self.stop)
        try:
            wait_listening(self.port, self.proc)
        except RuntimeError:
            self.stop()
            raise
        self.url = f"http://127.0.0.1:{self.port}/ds_manager/"
        self.rest = self.url + "rest/TServerMethods1/"
        self.auth = "Basic " + base64.b64encode(f"admin:{self.password}".encode()).decode()

    def stop(self):
        done(self.stop)
        stop_process(self.proc)
        shutil.rmtree(self.folder, ignore_errors=True)


def demo_db(build_dir, licences, stats=3):
    """The benchmarks' demo database of that many licences, made once per build folder."""
    cached = os.path.join(build_dir, "bench-data", f"demo-{licences}-{stats}.sdb")
    if not os.path.exists(cached):
        os.makedirs(os.path.dirname(cached), exist_ok=True)
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        # Made under a name of this process's own and moved in place: tests running side by side
        # may make it at once, and none may open it half made.
        private = f"{cached}.{os.getpid()}.tmp"
        try:
            subprocess.run([sys.executable, os.path.join(root, "tools", "demo-db", "make-demo-db"), private,
                            "--licences", str(licences), "--stats-per-licence", str(stats)], check=True,
                           stdout=subprocess.DEVNULL)
            os.replace(private, cached)
        finally:
            if os.path.exists(private):
                os.remove(private)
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
