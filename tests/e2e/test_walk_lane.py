"""Long walks through the real bridge take their turn: however many searches run at once, the
other commands find a thread at once, and searches whose clients have gone stop, waiting or not."""

import json
import os
import socket
import time
import unittest

from bridge_process import Bridge, curl

JSON = {"Content-Type": "application/json"}


def cmd(name, body=None, timeout=30):
    return curl("/cmd/" + name, method="POST", headers=JSON,
                body=json.dumps(body if body is not None else {}), timeout=timeout)


class WalkLaneTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bridge = Bridge()
        # Lines over which backtracking stays just below its limit at every start position: each
        # search would keep a core busy for minutes.
        cls.tree = os.path.join(cls.bridge.home, "slow-search")
        line = ("a" * 22 + "b") * 43_000
        for i in range(16):
            os.makedirs(os.path.join(cls.tree, f"d{i % 4}"), exist_ok=True)
            with open(os.path.join(cls.tree, f"d{i % 4}", f"f{i}.txt"), "w") as f:
                f.write(line + "\n")
        with open(os.path.join(cls.bridge.home, "note.txt"), "w") as f:
            f.write("still here\n")

    @classmethod
    def tearDownClass(cls):
        cls.bridge.cleanup()

    def cpu_seconds(self):
        with open(f"/proc/{self.bridge.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def test_other_commands_keep_their_threads_while_searches_crowd_in(self):
        # More searches than the blocking pool has threads (it has four per core, at least 16).
        count = max(16, 4 * (os.cpu_count() or 1)) + 4
        body = json.dumps({"path": self.tree, "pattern": "(a|aa)+$"}).encode()
        searches = []
        try:
            for _ in range(count):
                s = socket.create_connection(("127.0.0.1", 47711), timeout=10)
                s.sendall(b"POST /cmd/fs_search HTTP/1.1\r\nHost: 127.0.0.1:47711\r\n"
                          b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                          % len(body) + body)
                searches.append(s)
            working, deadline = self.cpu_seconds(), time.monotonic() + 20
            while self.cpu_seconds() - working <= 1 and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertGreater(self.cpu_seconds() - working, 1, "the searches never got going")
            # Each answers while every search is still running or waiting (curl gives up at 5 s;
            # with each search holding a thread of its own, none would be free for minutes).
            clock = cmd("get_current_time", timeout=5)
            self.assertEqual(clock.status, 200)
            read = cmd("fs_read", {"path": os.path.join(self.bridge.home, "note.txt")}, timeout=5)
            self.assertEqual((read.status, read.json().get("content")), (200, "still here\n"))
        finally:
            for s in searches:
                s.close()
        # Those that walked and those that waited all stop with their clients.
        time.sleep(1.5)
        quiet = self.cpu_seconds()
        time.sleep(2)
        self.assertLess(self.cpu_seconds() - quiet, 0.5, "searches went on without their clients")
        self.assertEqual(cmd("fs_search", {"path": self.tree, "pattern": "^x"}).json(),
                         {"count": 0, "results": []})


if __name__ == "__main__":
    unittest.main()
