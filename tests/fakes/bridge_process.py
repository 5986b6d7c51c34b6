"""Starts the real bridge binary with a temporary HOME and talks to it with curl."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

PORT = 47711
BASE = f"http://127.0.0.1:{PORT}"


def port_open(port=PORT):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


# Sanitizer builds: the runtime's settings reach the bridge, and a report it writes fails the test
# that ran it (the bridge's exit status alone may be the one the test expects).
SANITIZER_VARIABLES = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


def status_kib(pid, name):
    """A size in /proc/<pid>/status in KiB (VmRSS; VmHWM, the peak resident size so far; VmSize),
    or None for a process that has none (a zombie)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return None


def sanitizer_environment():
    return {name: os.environ[name] for name in SANITIZER_VARIABLES if name in os.environ}


def sanitizer_report(text):
    """The sanitizer report in a run's output, from the line that starts it; None when clean."""
    starts = [at for at in (text.find(marker) for marker in SANITIZER_MARKERS) if at >= 0]
    if not starts:
        return None
    first = min(starts)
    return text[text.rfind("\n", 0, first) + 1:][:20000]


def nofile_launcher(soft):
    """Runs the bridge with `soft` as its descriptor limit (1024 is what a desktop session
    usually gives), whatever the test process raised its own to."""
    return ["sh", "-c", f'ulimit -Sn {int(soft)} && exec "$@"', "sh"]


class Bridge:
    """One run of the bridge. Use as a context manager; `stop()` ends it with Ctrl-C."""

    def __init__(self, env=None, home=None, wait=True, launcher=(), binary=None):
        # `launcher`: a command put in front of the binary that sets something up and then execs
        # it, so that the process stays the bridge's (see `nofile_launcher`).
        self._launcher = list(launcher)
        # `binary`: another copy of the bridge (in a folder of its own, with or without a module).
        self._binary = binary or os.environ["NIMO_BRIDGE_BIN"]
        self.home = home or tempfile.mkdtemp(prefix="bridge-e2e-")
        self._own_home = home is None
        environment = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "NIMO_BRIDGE_NO_WINDOW": "1",
            "NO_COLOR": "1",
            "LANG": "C.UTF-8",
            # Registration goes to a closed local port unless a test brings its fake cloud.
            "TAVRA_CLOUD_URL": "http://127.0.0.1:9",
            # Nothing a test starts may reach a real service: outside addresses go to a dead proxy.
            "http_proxy": "http://127.0.0.1:9",
            "https_proxy": "http://127.0.0.1:9",
            **sanitizer_environment(),
        }
        environment.update(env or {})
        environment = {k: v for k, v in environment.items() if v is not None}
        self.stdout_path = os.path.join(self.home, "bridge.stdout")
        self.stderr_path = os.path.join(self.home, "bridge.stderr")
        self._environment = environment
        self._sanitizer_checked = False
        self._start()
        if wait:
            # The port may still be held for a moment by a run that just ended.
            deadline = time.time() + 15
            while True:
                try:
                    self.wait_listening()
                    break
                except AssertionError:
                    if "Address already in use" not in self.stderr() or time.time() > deadline:
                        self._stdout.close()
                        self._stderr.close()
                        raise
                    time.sleep(0.3)
                    self._start()

    def _start(self):
        self._stdout = open(self.stdout_path, "wb")
        self._stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen(
            self._launcher + [self._binary],
            env=self._environment,
            cwd=self.home,
            stdout=self._stdout,
            stderr=self._stderr,
        )

    def wait_listening(self, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(f"bridge exited with {self.process.returncode}: {self.stderr()}")
            if "listening on" in self.stdout():
                return
            time.sleep(0.05)
        raise AssertionError("bridge did not start listening: " + self.stdout())

    def wait_exit(self, timeout=20):
        return self.process.wait(timeout=timeout)

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        """Ends the run; fails when the bridge's sanitizer reported an error during it."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                # Generous: a sanitized build checks for leaks on its way out.
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._stdout.close()
        self._stderr.close()
        if not self._sanitizer_checked:
            self._sanitizer_checked = True
            report = sanitizer_report(self.stderr())
            if report:
                raise AssertionError("the bridge's sanitizer reported an error:\n" + report)

    def cleanup(self):
        try:
            self.stop()
        finally:
            if self._own_home:
                shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case name -> list of values
        self.body = body

    def header(self, name):
        values = self.headers.get(name.lower())
        return values[0] if values else None

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Reply({self.status}, {self.headers}, {self.body[:200]!r})"


def paired_home():
    """A home whose bridge was registered a moment ago and is paired: it starts without asking the
    cloud anything but the key set, and loads libcurl only when something needs it."""
    home = tempfile.mkdtemp(prefix="bridge-e2e-")
    Bridge(home=home).stop()  # makes the identity (registration goes to a closed port)
    path = os.path.join(home, ".local/share/tavra/state.json")
    with open(path) as f:
        state = json.load(f)
    state.update(bridge_id="br_e2e", pairing_code=None,
                 registered_at=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()))
    with open(path, "w") as f:
        json.dump(state, f)
    return home


def curl(path, method="GET", headers=None, body=None, host=None, timeout=30, extra=()):
    """One request with curl; returns the final reply's status, headers and body bytes."""
    command = ["curl", "-sS", "-i", "--max-time", str(timeout), "-X", method, "--noproxy", "*"]
    if method == "HEAD":
        command = ["curl", "-sS", "-I", "--max-time", str(timeout), "--noproxy", "*"]
    for name, value in (headers or {}).items():
        command += ["-H", f"{name}: {value}"]
    if host is not None:
        command += ["-H", f"Host: {host}"]
    if body is not None:
        command += ["--data-binary", "@-"]
    command += list(extra)
    command.append(BASE + path)
    data = body.encode() if isinstance(body, str) else body
    done = subprocess.run(command, input=data, capture_output=True, timeout=timeout + 5)
    if done.returncode != 0:
        raise AssertionError(f"curl failed ({done.returncode}): {done.stderr.decode()}")
    raw = done.stdout
    head, _, rest = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return Reply(status, headers, rest)


class BridgeTest(unittest.TestCase):
    """A test class that shares one bridge, started before its first test and ended after its
    last, as `cls.bridge`."""

    @classmethod
    def setUpClass(cls):
        cls.bridge = Bridge()

    @classmethod
    def tearDownClass(cls):
        cls.bridge.cleanup()
