"""The real bridge when things go wrong around it: an upstream that dies mid-answer, the process
killed while it writes its files, a full disk, a data folder it may not write.

Sizes come from the environment (see tests/soak/run.sh); the defaults are the short form that
`make test` runs."""

import asyncio
import errno
import glob
import hashlib
import http.client
import json
import os
import random
import shlex
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from bridge_process import Bridge, curl
from fake_cloud import FakeCloud
from load_tools import Conn, Cut, fd_count, size, wait_until, warm_up
from load_upstream import LoadUpstream, stream_digest

KILLS = size("FAULT_KILLS", 6)
IDENTITY_KILLS = size("FAULT_IDENTITY_KILLS", 8)
DEATHS = size("FAULT_DEATHS", 1)

JSON = {"Content-Type": "application/json"}


def cmd(name, body=None):
    return curl("/cmd/" + name, method="POST", headers=JSON, body=json.dumps(body if body is not None else {}))


def report(name, **values):
    print(f"[faults] {name}: " + ", ".join(f"{k}={v}" for k, v in values.items()), flush=True)


def temp_leftovers(folder):
    return sorted(glob.glob(os.path.join(folder, ".*.tmp-*")))


def mount_namespaces_work():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                            "mount -t tmpfs -o size=4k tmpfs /mnt"], capture_output=True)
    return probe.returncode == 0


def in_mount_namespace(script):
    """A launcher that runs `script` (sh) in a mount namespace of the bridge's own, then the
    bridge in it. The test sees the bridge's files through /proc/<pid>/root."""
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", script + ' && exec "$@"', "sh"]


class UpstreamDiesTest(unittest.TestCase):
    """An upstream that drops the connection in the middle of its answer."""

    @classmethod
    def setUpClass(cls):
        cls.upstream = LoadUpstream()
        cls.bridge = Bridge()
        cls.pid = cls.bridge.process.pid
        warm_up()

    @classmethod
    def tearDownClass(cls):
        cls.bridge.cleanup()
        cls.upstream.close()

    async def stream(self, path):
        conn = await Conn.open()
        try:
            return await asyncio.wait_for(conn.request("POST", "/proxy/stream", {"url": self.upstream.url + path}), 60)
        finally:
            conn.close()

    def healthy(self):
        """The bridge still answers, and a whole stream still comes through intact."""
        self.assertEqual(curl("/health").status, 200)
        seed = f"after-{random.random()}"
        status, _, body = asyncio.run(self.stream(f"/stream?seed={seed}&size=300000&chunk=7000"))
        self.assertEqual(status, 200)
        self.assertEqual(hashlib.sha256(body).hexdigest(), stream_digest(seed, 300000))

    def test_streams_are_cut_not_ended(self):
        self.healthy()
        baseline = fd_count(self.pid)
        for _ in range(DEATHS):
            for mode in ["chunked", "length", "reset"]:
                with self.assertRaises(Cut, msg=mode) as caught:
                    asyncio.run(self.stream(f"/die?after=70000&mode={mode}"))
                self.assertTrue(caught.exception.started, mode)
                self.healthy()
        self.assertTrue(wait_until(lambda: fd_count(self.pid) <= baseline, 20),
                        f"descriptors: {fd_count(self.pid)} > {baseline}")

    def test_buffered_proxy_answers_an_error(self):
        baseline = fd_count(self.pid)
        for _ in range(DEATHS):
            for mode in ["chunked", "length", "reset"]:
                reply = curl("/proxy", method="POST", headers=JSON,
                             body=json.dumps({"url": f"{self.upstream.url}/die?after=70000&mode={mode}"}))
                self.assertEqual(reply.status, 500, (mode, reply))
                self.assertTrue(reply.json()["error"].startswith("proxy read: "), reply)
        self.healthy()
        self.assertTrue(wait_until(lambda: fd_count(self.pid) <= baseline, 20),
                        f"descriptors: {fd_count(self.pid)} > {baseline}")

    def test_download_reports_the_failure(self):
        baseline = fd_count(self.pid)
        folder = os.path.join(self.bridge.home, "downloads")
        for round_number in range(DEATHS):
            for mode in ["chunked", "length", "reset"]:
                download_id = f"die-{mode}-{round_number}"
                started = cmd("download_model_to_path", {
                    "url": f"{self.upstream.url}/die?after=70000&mode={mode}",
                    "path": os.path.join(folder, download_id), "id": download_id})
                self.assertEqual(started.status, 200, started)

                def ended():
                    entry = cmd("download_progress").json()[download_id]
                    return entry if entry["status"] not in ("running", "paused") else None

                entry = wait_until(ended, 30)
                self.assertTrue(entry, f"{download_id} did not end")
                self.assertEqual(entry["status"], "error", entry)
                self.assertTrue(entry["error"], entry)
            # A whole download still works afterwards.
            good = os.path.join(folder, f"good-{round_number}")
            started = cmd("download_model_to_path", {
                "url": f"{self.upstream.url}/stream?seed=dl{round_number}&size=200000", "path": good,
                "id": f"good-{round_number}"})
            self.assertEqual(started.status, 200)
            entry = wait_until(lambda: cmd("download_progress").json()[f"good-{round_number}"]["status"] == "done", 30)
            self.assertTrue(entry)
            with open(good, "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), stream_digest(f"dl{round_number}", 200000))
        self.healthy()
        self.assertTrue(wait_until(lambda: fd_count(self.pid) <= baseline, 20),
                        f"descriptors: {fd_count(self.pid)} > {baseline}")


class Hammer:
    """Threads that keep changing the Ollama address, each value unique, until stopped."""

    def __init__(self, threads=4):
        self.sent = set()
        self.acknowledged = []
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._threads = [threading.Thread(target=self._run, args=(n,), daemon=True) for n in range(threads)]

    def _run(self, number):
        counter = 0
        while not self._stop.is_set():
            conn = http.client.HTTPConnection("127.0.0.1", 47711, timeout=10)
            try:
                while not self._stop.is_set():
                    value = f"http://h{number}-{counter}-{random.getrandbits(32):08x}:11434"
                    counter += 1
                    with self._lock:
                        self.sent.add(value)
                    conn.request("POST", "/cmd/set_ollama_host", json.dumps({"host": value}), JSON)
                    reply = conn.getresponse()
                    reply.read()
                    if reply.status == 200:
                        with self._lock:
                            self.acknowledged.append(value)
            except (OSError, http.client.HTTPException):
                time.sleep(0.01)
            finally:
                conn.close()

    def __enter__(self):
        for thread in self._threads:
            thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for thread in self._threads:
            thread.join()


class KilledWhileWritingTest(unittest.TestCase):
    """SIGKILL at random moments while the bridge writes its files: each file holds either its
    old or its new content, whole."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="bridge-kill-")
        self.data = os.path.join(self.home, ".local", "share", "tavra")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def test_settings_survive_kills(self):
        config = os.path.join(self.data, "config.json")
        previous = None
        left_by_kills = 0
        for attempt in range(KILLS):
            bridge = Bridge(home=self.home)
            try:
                self.assertEqual(cmd("get_ollama_host").status, 200)
                with Hammer() as hammer:
                    wait_until(lambda: len(hammer.acknowledged) > 3, 10, step=0.01)
                    time.sleep(random.uniform(0.0, 0.4))
                    bridge.process.send_signal(signal.SIGKILL)
                    bridge.process.wait()
            finally:
                bridge.stop()
            with open(config) as f:
                text = f.read()
            stored = json.loads(text)["ollama_base"]
            # The value of some complete change, never a mixture; and a change that was answered
            # with success is on disk, so the value before this run is gone.
            self.assertIn(stored, hammer.sent)
            self.assertGreater(len(hammer.acknowledged), 0)
            self.assertNotEqual(stored, previous)
            previous = stored
            left_by_kills += len(temp_leftovers(self.data))
        # What a kill between creating the temporary file and renaming it leaves, for certain,
        # beside files that only look alike.
        planted = os.path.join(self.data, ".config.json.tmp-0badf00d")
        alike = [os.path.join(self.data, name) for name in
                 [".config.json.tmp-notmine1", "config.json.tmp-0badf00d", ".other.json.tmp-0badf00d"]]
        for path in [planted] + alike:
            with open(path, "w") as f:
                f.write("{")
        # The next start reads what the last complete write left, and clears what kills left.
        with Bridge(home=self.home):
            self.assertEqual(cmd("get_ollama_host").json(), previous)
            after_start = temp_leftovers(self.data)
        report("config kills", kills=KILLS, temp_files_left_by_kills=left_by_kills)
        self.assertFalse(os.path.exists(planted))
        self.assertTrue(all(os.path.exists(path) for path in alike))
        self.assertEqual(sorted(after_start), sorted(p for p in alike if os.path.basename(p).startswith(".")))

    def test_identity_survives_kills(self):
        cloud = FakeCloud()
        state = os.path.join(self.data, "state.json")
        try:
            keys = None
            for attempt in range(IDENTITY_KILLS):
                if attempt % 3 == 0 and os.path.exists(state):
                    # A first start again: the identity is created, then registered.
                    os.unlink(state)
                    keys = None
                bridge = Bridge(home=self.home, wait=False, env={"TAVRA_CLOUD_URL": cloud.url})
                try:
                    time.sleep(random.uniform(0.0, 0.25))
                    bridge.process.send_signal(signal.SIGKILL)
                    bridge.process.wait()
                finally:
                    bridge.stop()
                if not os.path.exists(state):
                    self.assertIsNone(keys, "a good state.json disappeared")
                    continue
                self.assertEqual(stat.S_IMODE(os.stat(state).st_mode), 0o600)
                with open(state) as f:
                    identity = json.loads(f.read())
                self.assertEqual(list(identity), ["bridge_id", "signing_key_pem", "verifying_key_pem",
                                                  "platform", "pairing_code", "registered_at"])
                current = (identity["signing_key_pem"], identity["verifying_key_pem"])
                self.assertTrue(current[0].startswith("-----BEGIN PRIVATE KEY-----"))
                # Once the file is good its key pair never changes.
                if keys is not None:
                    self.assertEqual(current, keys)
                keys = current
            with Bridge(home=self.home, env={"TAVRA_CLOUD_URL": cloud.url}):
                self.assertEqual(curl("/health").status, 200)
                if keys is not None:
                    with open(state) as f:
                        self.assertEqual(json.load(f)["verifying_key_pem"], keys[1])
                self.assertEqual(temp_leftovers(self.data), [])
        finally:
            cloud.close()


@unittest.skipUnless(mount_namespaces_work(), "needs root and mount namespaces (unshare -m) to mount a tmpfs")
class FullDiskTest(unittest.TestCase):
    """The data folder on a tiny tmpfs that fills up."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="bridge-full-")
        self.data_home = os.path.join(self.home, "data")
        os.makedirs(self.data_home)

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def start(self, fill_first=False):
        script = f"mount -t tmpfs -o size=64k,mode=0755 tmpfs {shlex.quote(self.data_home)}"
        if fill_first:
            script += f" && (cat /dev/zero > {shlex.quote(self.data_home)}/filler 2>/dev/null; true)"
        return Bridge(home=self.home, wait=not fill_first, env={"XDG_DATA_HOME": self.data_home},
                      launcher=in_mount_namespace(script))

    def seen(self, bridge, *parts):
        """A path inside the bridge's tmpfs, as this process can reach it."""
        return f"/proc/{bridge.process.pid}/root" + os.path.join(self.data_home, *parts)

    def fill(self, bridge):
        try:
            with open(self.seen(bridge, "filler"), "wb") as f:
                while True:
                    f.write(b"\0" * 1024)
                    f.flush()
        except OSError as e:
            self.assertEqual(e.errno, errno.ENOSPC)

    def test_save_on_a_full_disk(self):
        with self.start() as bridge:
            self.assertEqual(cmd("set_ollama_host", {"host": "http://old:11434"}).status, 200)
            config = self.seen(bridge, "tavra", "config.json")
            with open(config) as f:
                before = f.read()
            self.fill(bridge)
            failed = cmd("set_ollama_host", {"host": "http://new:11434"})
            self.assertEqual(failed.status, 500, failed)
            self.assertIn("No space left on device", failed.json()["error"])
            # The change stays in force in memory, the file keeps the last complete save.
            self.assertEqual(cmd("get_ollama_host").json(), "http://new:11434")
            with open(config) as f:
                self.assertEqual(f.read(), before)
            self.assertEqual(temp_leftovers(self.seen(bridge, "tavra")), [])
            self.assertEqual(cmd("set_onboarding_done", {"done": True}).status, 500)
            # Once there is room again, the next save writes the whole state.
            os.unlink(self.seen(bridge, "filler"))
            self.assertEqual(cmd("set_ollama_host", {"host": "http://third:11434"}).status, 200)
            with open(config) as f:
                saved = json.load(f)
            self.assertEqual((saved["ollama_base"], saved["onboarding_done"]), ("http://third:11434", True))
            self.assertEqual(curl("/health").status, 200)

    def test_first_start_on_a_full_disk(self):
        bridge = self.start(fill_first=True)
        try:
            self.assertEqual(bridge.wait_exit(), 1)
            self.assertIn("Error: No space left on device", bridge.stderr())
        finally:
            bridge.cleanup()


class ReadOnlyDataTest(unittest.TestCase):
    """A data folder the bridge may read but not write."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="bridge-ro-")
        self.data = os.path.join(self.home, ".local", "share", "tavra")
        if os.geteuid() != 0:
            self.mode = "chmod"
        elif mount_namespaces_work():
            self.mode = "mount"
        else:
            self.skipTest("running as root without mount namespaces: permissions do not bite")

    def tearDown(self):
        if os.path.isdir(self.data):
            os.chmod(self.data, 0o755)
        shutil.rmtree(self.home, ignore_errors=True)

    def start(self, **options):
        if self.mode == "chmod":
            os.chmod(self.data, 0o500)
            return Bridge(home=self.home, **options)
        quoted = shlex.quote(self.data)
        return Bridge(home=self.home, launcher=in_mount_namespace(
            f"mount --bind {quoted} {quoted} && mount -o remount,bind,ro {quoted}"), **options)

    def expected_error(self):
        return "Permission denied" if self.mode == "chmod" else "Read-only file system"

    def test_existing_files_are_read_and_kept(self):
        with Bridge(home=self.home):
            self.assertEqual(cmd("set_ollama_host", {"host": "http://kept:11434"}).status, 200)
        files = {name: open(os.path.join(self.data, name), "rb").read() for name in ["config.json", "state.json"]}
        with self.start() as bridge:
            self.assertEqual(cmd("get_ollama_host").json(), "http://kept:11434")
            failed = cmd("set_ollama_host", {"host": "http://new:11434"})
            self.assertEqual(failed.status, 500, failed)
            self.assertIn(self.expected_error(), failed.json()["error"])
            self.assertEqual(cmd("get_ollama_host").json(), "http://new:11434")
            identity = cmd("bridge_identity")
            self.assertEqual(identity.status, 200, identity)
            self.assertEqual(curl("/ui/status").status, 200)
        for name, content in files.items():
            with open(os.path.join(self.data, name), "rb") as f:
                self.assertEqual(f.read(), content, name)
        self.assertEqual(temp_leftovers(self.data), [])

    def test_start_without_an_identity(self):
        os.makedirs(self.data)
        bridge = self.start(wait=False)
        try:
            self.assertEqual(bridge.wait_exit(), 1)
            self.assertIn("Error: " + self.expected_error(), bridge.stderr())
        finally:
            bridge.cleanup()
        self.assertEqual(os.listdir(self.data), [])


if __name__ == "__main__":
    unittest.main()
