"""Commands that run a program and wait for it (transcribe, a model load or unload, a custom
node's clone) end it when their client goes, through the real port: the client closes its
HTTP/1.1 connection or resets its HTTP/2 stream, and the program, which would otherwise run for
minutes, is ended and reaped within seconds. A blocking-pool thread is held only while someone
waits for the answer."""

import base64
import json
import os
import socket
import stat
import tempfile
import time
import unittest

from bridge_process import Bridge, curl
from leaving_clients import ways_to_leave

JSON = {"Content-Type": "application/json"}
# How long a program may outlive its client: the bridge sees the client gone within a second.
ENDED_WITHIN = 10


def write_program(folder, name, script):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + script)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


def gone(pid):
    """Whether `pid` is no more: ended and reaped (a zombie still counts as there)."""
    return not os.path.exists(f"/proc/{pid}")


def waiting_program(name):
    return f'echo $$ > "$HOME/{name}.pid"\nexec sleep 600\n'


class ChildCommandsClientGoneTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="bridge-child-gone-")
        cls.bin = os.path.join(cls.home, "bin")
        os.makedirs(cls.bin)
        # Each stand-in writes its pid where the test reads it, then waits far longer than a test.
        for name in ["whisper-cli", "lms", "git"]:
            write_program(cls.bin, name, waiting_program(name))
        comfy = os.path.join(cls.home, "Desktop", "ComfyUI")
        os.makedirs(os.path.join(comfy, "comfy"))
        open(os.path.join(comfy, "main.py"), "w").close()
        cls.bridge = Bridge(home=cls.home, env={"PATH": cls.bin + ":/usr/bin:/bin"})
        found = curl("/cmd/find_comfyui", method="POST")
        assert found.status == 200, found

    @classmethod
    def tearDownClass(cls):
        cls.bridge.cleanup()

    def forget_pid(self, name):
        try:
            os.remove(os.path.join(self.home, name + ".pid"))
        except FileNotFoundError:
            pass

    def started_pid(self, name):
        path = os.path.join(self.home, name + ".pid")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if os.path.exists(path):
                with open(path) as f:
                    text = f.read().strip()
                if text:
                    os.remove(path)
                    return int(text)
            time.sleep(0.05)
        self.fail(f"{name} never started")

    def test_the_program_ends_with_its_client(self):
        commands = [
            ("transcribe", "whisper-cli", {"audioBase64": base64.b64encode(b"RIFF fake").decode()}),
            ("lmstudio_load_model", "lms", {"model": "qwen-7b"}),
            ("lmstudio_unload_model", "lms", {"model": "qwen-7b"}),
            ("install_custom_node", "git", {"repo": "https://example.invalid/node.git"}),
        ]
        for command, program, args in commands:
            for way, start in ways_to_leave("/cmd/" + command, json.dumps(args).encode()):
                with self.subTest(command=command, way=way):
                    self.forget_pid(program)
                    leave = start()
                    pid = self.started_pid(program)
                    time.sleep(0.3)
                    self.assertFalse(gone(pid), f"{program} ended by itself")
                    leave()
                    deadline = time.monotonic() + ENDED_WITHIN
                    while not gone(pid) and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertTrue(gone(pid), f"{program} ran on after its client left")
        self.assertEqual(curl("/health", timeout=5).status, 200)

    def test_other_commands_keep_their_threads_while_programs_crowd_in(self):
        # More waiting transcriptions than the blocking pool has threads (four per core, at least
        # 16): they take their turns, and a command of another kind still finds a thread.
        count = max(16, 4 * (os.cpu_count() or 1)) + 4
        body = json.dumps({"audioBase64": base64.b64encode(b"RIFF fake").decode()}).encode()
        clients = []
        self.forget_pid("whisper-cli")
        try:
            for _ in range(count):
                s = socket.create_connection(("127.0.0.1", 47711), timeout=10)
                s.sendall(b"POST /cmd/transcribe HTTP/1.1\r\nHost: 127.0.0.1:47711\r\n"
                          b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                          % len(body) + body)
                clients.append(s)
            self.started_pid("whisper-cli")
            # curl gives up at 5 s; with each transcription holding a thread of its own, none
            # would be free for ten minutes.
            clock = curl("/cmd/get_current_time", method="POST", timeout=5)
            self.assertEqual(clock.status, 200, clock)
        finally:
            for s in clients:
                s.close()
        # Those that ran and those that waited all end with their clients.
        deadline = time.monotonic() + ENDED_WITHIN
        while self.sleepers() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.sleepers(), [], "programs ran on after their clients left")

    def sleepers(self):
        """The stand-ins of this bridge still running: `sleep 600` children of its pid."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    command = f.read().split(b"\0")
            except OSError:
                continue
            if int(fields[1]) == self.bridge.process.pid and command[:2] == [b"sleep", b"600"]:
                found.append(int(entry))
        return found

    def test_a_client_that_waits_gets_the_answer(self):
        write_program(self.bin, "whisper-cli", 'printf "  heard it\\n"\n')
        self.addCleanup(write_program, self.bin, "whisper-cli", waiting_program("whisper-cli"))
        audio = base64.b64encode(b"RIFF fake").decode()
        reply = curl("/cmd/transcribe", method="POST", headers=JSON,
                     body=json.dumps({"audioBase64": audio}), timeout=30)
        self.assertEqual((reply.status, reply.json()), (200, {"text": "heard it"}), reply)


if __name__ == "__main__":
    unittest.main()
