"""Input that could take the real bridge down, over its real port: JSON nested without end, reads
of things that have no end (devices, FIFOs, sockets) and writes to them, files past the read
limit, a command that runs out of memory; and the smaller holes: framing of the status page,
option-like arguments handed to other programs. Each refusal comes with its proof: the bridge's
peak memory stayed low, it still answers, the program it would have started never ran."""

import json
import os
import shutil
import socket
import stat
import tempfile
import time
import unittest

from bridge_process import Bridge, curl, status_kib
from skips import build_skip

JSON = {"Content-Type": "application/json"}
MiB = 1024 * 1024
# 2 MiB is the longest body the readers take, so this one is read and parsed.
DEEP = "[" * (2 * MiB)
DEPTH_ERROR = "recursion limit exceeded at line 1 column 129"
# curl asks for "100 Continue" before a body over 1 MiB and then shows both answers; browsers
# never ask.
NO_EXPECT = ("-H", "Expect:")


def sparse_file(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


class InputBoundsTest(unittest.TestCase):
    """One bridge without required tokens; fake `lms` and `whisper-cli` first on its PATH, each
    recording its arguments into a file when it runs."""

    @classmethod
    def setUpClass(cls):
        cls.fake_bin = tempfile.mkdtemp(prefix="bridge-bounds-bin-")
        cls.ran_log = os.path.join(cls.fake_bin, "ran.log")
        for name in ("lms", "whisper-cli"):
            path = os.path.join(cls.fake_bin, name)
            with open(path, "w") as f:
                f.write(f"#!/bin/sh\nprintf '{name} %s\\n' \"$*\" >> '{cls.ran_log}'\nexit 0\n")
            os.chmod(path, 0o755)
        cls.bridge = Bridge(env={"PATH": cls.fake_bin + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
        cls.pid = cls.bridge.process.pid

    @classmethod
    def tearDownClass(cls):
        cls.bridge.cleanup()
        shutil.rmtree(cls.fake_bin, ignore_errors=True)

    def tearDown(self):
        if os.path.exists(self.ran_log):
            os.remove(self.ran_log)

    def cmd(self, name, body, timeout=30):
        return curl("/cmd/" + name, method="POST", headers=JSON, timeout=timeout, extra=NO_EXPECT,
                    body=body if isinstance(body, str) else json.dumps(body))

    def assert_alive(self):
        self.assertEqual(curl("/health", timeout=5).status, 200)

    def ran(self):
        if not os.path.exists(self.ran_log):
            return []
        with open(self.ran_log) as f:
            return f.read().splitlines()

    # -- JSON nesting --------------------------------------------------------------------------

    def test_deep_json_is_refused_before_memory_grows(self):
        peak_before = status_kib(self.pid, "VmHWM")

        proxy = curl("/proxy", method="POST", headers=JSON, body=DEEP, extra=NO_EXPECT)
        self.assertEqual((proxy.status, proxy.body.decode()),
                         (400, "Failed to parse the request body as JSON: " + DEPTH_ERROR))

        # The command route counts it as no body: the command runs and reports the missing record.
        command = self.cmd("set_ollama_host", DEEP)
        self.assertEqual((command.status, command.json()),
                         (400, {"error": "invalid type: null, expected struct SetOllamaHost"}))
        self.assertEqual(self.cmd("get_current_time", DEEP).status, 200)

        # Reading the two bodies may cost a few MiB; building the nesting cost over a gigabyte.
        grown = status_kib(self.pid, "VmHWM") - peak_before
        self.assertLess(grown, 200 * 1024, f"peak resident size grew by {grown} kB")
        self.assert_alive()

    def test_nesting_of_128_still_reaches_the_command(self):
        old = self.cmd("get_ollama_host", {}).json()
        try:
            # The object is one level; 127 arrays inside it make 128.
            body = '{"host": "http://deep.test:1", "x": ' + "[" * 127 + "]" * 127 + "}"
            reply = self.cmd("set_ollama_host", body)
            self.assertEqual(reply.status, 200, reply)
            self.assertEqual(self.cmd("get_ollama_host", {}).json(), "http://deep.test:1")
            # One more level and the body counts as none: nothing is changed.
            body = '{"host": "http://deeper.test:1", "x": ' + "[" * 128 + "]" * 128 + "}"
            self.assertEqual(self.cmd("set_ollama_host", body).status, 400)
            self.assertEqual(self.cmd("get_ollama_host", {}).json(), "http://deep.test:1")
        finally:
            self.cmd("set_ollama_host", {"host": old})

    # -- fs_read of what has no end -------------------------------------------------------------

    def test_fs_read_refuses_what_is_not_a_regular_file(self):
        home = self.bridge.home
        fifo = os.path.join(home, "fifo")
        os.mkfifo(fifo)
        sock_path = os.path.join(home, "socket")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(sock_path)
        listener.listen(1)
        link = os.path.join(home, "zero-link")
        os.symlink("/dev/zero", link)
        peak_before = status_kib(self.pid, "VmHWM")
        try:
            cases = [
                ("/dev/zero", "character device"),
                ("/dev/urandom", "character device"),
                (link, "character device"),
                (fifo, "FIFO"),  # no writer: an open that waits would hold a thread for ever
                (sock_path, "socket"),
            ]
            for path, kind in cases:
                with self.subTest(path=path):
                    started = time.monotonic()
                    reply = self.cmd("fs_read", {"path": path}, timeout=10)
                    self.assertEqual((reply.status, reply.json()),
                                     (400, {"error": f"not a regular file: {path} ({kind})"}))
                    self.assertLess(time.monotonic() - started, 5)
                    self.assert_alive()
        finally:
            listener.close()
        grown = status_kib(self.pid, "VmHWM") - peak_before
        self.assertLess(grown, 100 * 1024, f"peak resident size grew by {grown} kB")

        # The second name, with a path relative to a working folder, takes the same check.
        reply = self.cmd("file_read", {"path": "fifo", "workingDirectory": home}, timeout=10)
        self.assertEqual((reply.status, reply.json()), (400, {"error": f"not a regular file: {fifo} (FIFO)"}))

    # -- fs_write to what is not a regular file --------------------------------------------------

    def test_fs_write_refuses_what_is_not_a_regular_file(self):
        home = self.bridge.home
        fifo = os.path.join(home, "write-fifo")
        os.mkfifo(fifo)
        link = os.path.join(home, "write-fifo-link")
        os.symlink(fifo, link)
        cases = [
            # No reader: an open that waits would hold a thread for ever, client gone or not.
            ("fs_write", {"path": fifo}, fifo, "FIFO"),
            ("file_write", {"path": fifo}, fifo, "FIFO"),
            ("fs_write", {"path": link}, link, "FIFO"),
            ("file_write", {"path": "write-fifo", "workingDirectory": home}, fifo, "FIFO"),
            ("fs_write", {"path": "/dev/null"}, "/dev/null", "character device"),
        ]
        for name, body, path, kind in cases:
            with self.subTest(command=name, path=path):
                started = time.monotonic()
                reply = self.cmd(name, dict(body, content="hello"), timeout=10)
                self.assertEqual((reply.status, reply.json()),
                                 (500, {"error": f"write: not a regular file: {path} ({kind})"}))
                self.assertLess(time.monotonic() - started, 5)
        # Left as they were: no file took the FIFO's place.
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        self.assertEqual(os.readlink(link), fifo)
        self.assert_alive()

        # A regular file is written as before, and so is a new one.
        plain = os.path.join(home, "plain.txt")
        with open(plain, "w") as f:
            f.write("a longer old content")
        for path in (plain, os.path.join(home, "new", "made.txt")):
            with self.subTest(path=path):
                reply = self.cmd("fs_write", {"path": path, "content": "hello"})
                self.assertEqual((reply.status, reply.json()), (200, {"ok": True, "path": path}))
                with open(path) as f:
                    self.assertEqual(f.read(), "hello")

    def test_fs_read_of_proc_files_and_the_size_limit(self):
        # /proc reports a size of 0: read to the end all the same.
        reply = self.cmd("fs_read", {"path": f"/proc/{self.pid}/status"})
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.json()["encoding"], "utf8")
        self.assertIn(f"\nPid:\t{self.pid}\n", reply.json()["content"])

        big = os.path.join(self.bridge.home, "big.bin")
        sparse_file(big, 256 * MiB + 1)
        reply = self.cmd("fs_read", {"path": big})
        self.assertEqual((reply.status, reply.json()),
                         (400, {"error": f"file larger than 268435456 bytes: {big}"}))
        os.remove(big)

        # What was answered before is answered as before.
        reply = self.cmd("fs_read", {"path": self.bridge.home})
        self.assertEqual((reply.status, reply.json()), (500, {"error": "Is a directory (os error 21)"}))
        reply = self.cmd("fs_read", {"path": os.path.join(self.bridge.home, "none.txt")})
        self.assertEqual(reply.status, 404)

    # -- the status page in a frame -------------------------------------------------------------

    def test_status_page_files_forbid_framing(self):
        for path in ("/ui", "/ui/", "/ui/style.css", "/ui/script.js"):
            with self.subTest(path=path):
                reply = curl(path)
                self.assertEqual(reply.status, 200)
                self.assertEqual(reply.headers.get("content-security-policy"), ["frame-ancestors 'none'"])
                self.assertEqual(reply.headers.get("x-frame-options"), ["DENY"])

    # -- arguments that look like options ---------------------------------------------------------

    def test_option_like_arguments_never_reach_the_program(self):
        audio = "UklGRg=="
        cases = [
            ("lmstudio_load_model", {"model": "--yes"}, "model"),
            ("lmstudio_load_model", {"model": "-h"}, "model"),
            ("lmstudio_unload_model", {"model": "--all"}, "model"),
            ("transcribe", {"audioBase64": audio, "language": "-m"}, "language"),
            ("transcribe", {"audioBase64": audio, "model": "--help"}, "model"),
        ]
        for name, body, field in cases:
            with self.subTest(command=name, body=body):
                reply = self.cmd(name, body)
                self.assertEqual((reply.status, reply.json()), (400, {"error": f'{field} must not begin with "-"'}))
        self.assertEqual(self.ran(), [])

        # The control: ordinary values reach these same programs.
        self.assertEqual(self.cmd("lmstudio_load_model", {"model": "org/model-1"}).status, 200)
        self.assertEqual(self.cmd("transcribe", {"audioBase64": audio, "language": "en"}).status, 200)
        ran = self.ran()
        self.assertEqual(len(ran), 2, ran)
        self.assertEqual(ran[0], "lms load org/model-1")
        self.assertTrue(ran[1].startswith("whisper-cli -f ") and " -l en " in ran[1], ran)


@unittest.skipIf("ASAN_OPTIONS" in os.environ,
                 build_skip("the sanitizer's shadow memory needs an unlimited address space"))
class OutOfMemoryTest(unittest.TestCase):
    """A bridge whose address space is limited to what it uses plus 128 MiB: a command that needs
    more answers with its JSON error form, and the bridge goes on."""

    def test_a_command_that_runs_out_of_memory_answers_json(self):
        # How much the bridge maps once its pools have started.
        env = {"MALLOC_ARENA_MAX": "2"}
        with Bridge(env=env) as probe:
            self.assertEqual(curl("/cmd/fs_info", method="POST", headers=JSON,
                                  body=json.dumps({"path": "/"})).status, 200)
            used = status_kib(probe.process.pid, "VmSize")
        if used > 64 * 1024 * 1024:
            self.skipTest(f"the bridge maps {used} kB (a sanitizer build?)")
        limit = used + 128 * 1024
        with Bridge(env=env, launcher=["sh", "-c", f'ulimit -Sv {limit} && exec "$@"', "sh"]) as bridge:
            cases = [
                # Reading the file itself does not fit.
                ("read", 200 * MiB),
                # The file fits, its reply does not: NUL bytes are valid UTF-8, and each one
                # becomes six bytes of JSON text, 384 MiB in all.
                ("reply", 64 * MiB),
            ]
            for name, size in cases:
                with self.subTest(failing=name):
                    big = os.path.join(bridge.home, f"zeros-{name}.bin")
                    sparse_file(big, size)
                    reply = curl("/cmd/fs_read", method="POST", headers=JSON, body=json.dumps({"path": big}))
                    self.assertEqual(reply.status, 500, reply)
                    self.assertEqual(reply.header("content-type"), "application/json")
                    self.assertTrue(reply.json()["error"].startswith("fs_read: out of memory ("), reply)
                    self.assertEqual(curl("/health").status, 200)

            small = os.path.join(bridge.home, "small.txt")
            with open(small, "w") as f:
                f.write("still here")
            reply = curl("/cmd/fs_read", method="POST", headers=JSON, body=json.dumps({"path": small}))
            self.assertEqual((reply.status, reply.json()["content"]), (200, "still here"))


if __name__ == "__main__":
    unittest.main()
