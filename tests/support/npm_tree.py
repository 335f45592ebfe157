"""Packages from npm for the tests and benchmarks, exactly as a package-lock.json names them:
`npm ci` installs them into a folder of the build tree, once per lock file. Their install
scripts are not run (no package may fetch a browser or anything else of its own); tests
running side by side wait for each other's install under a file lock.

    node_modules = installed(<folder with package.json and package-lock.json>, <target folder>)
"""
import fcntl
import hashlib
import os
import shutil
import subprocess

FILES = ("package.json", "package-lock.json")


def stamp_of(package_dir):
    digest = hashlib.sha256()
    for name in FILES:
        with open(os.path.join(package_dir, name), "rb") as f:
            digest.update(f.read())
    return digest.hexdigest()


def installed(package_dir, target):
    """The node_modules folder of package_dir's packages, installed into target by npm ci unless
    they already are (for the same package.json and lock file)."""
    os.makedirs(target, exist_ok=True)
    stamp = stamp_of(package_dir)
    stamp_file = os.path.join(target, ".installed")
    modules = os.path.join(target, "node_modules")
    with open(os.path.join(target, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(stamp_file) as f:
                if f.read().strip() == stamp and os.path.isdir(modules):
                    return modules
        except FileNotFoundError:
            pass
        for name in FILES:
            shutil.copyfile(os.path.join(package_dir, name), os.path.join(target, name))
        npm = shutil.which("npm")
        if not npm:
            raise RuntimeError("npm is missing: scripts/install-deps installs it")
        env = dict(os.environ, PUPPETEER_SKIP_DOWNLOAD="1", npm_config_update_notifier="false")
        run = subprocess.run([npm, "ci", "--ignore-scripts", "--no-audit", "--no-fund", "--loglevel=error"],
                             cwd=target, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if run.returncode != 0:
            raise RuntimeError(f"npm ci in {target} failed:\n{run.stdout}")
        with open(stamp_file, "w") as f:
            f.write(stamp + "\n")
        return modules
