"""repo_map over trees that hold very large files, through the real port: a file's snippet is read
in bounded memory however long its first line is, and a read that takes long ends when its client
goes (the connection closed, or the HTTP/2 stream reset).

The large files are sparse (holes of NUL bytes), made in the system's temporary folder; a file
system that cannot keep a file sparse would have to write them out, so there the test skips."""

import json
import os
import shutil
import tempfile
import time
import unittest

from leaving_clients import ways_to_leave
from bridge_process import Bridge, curl, status_kib

JSON = {"Content-Type": "application/json"}
MiB = 1024 * 1024
GiB = 1024 * MiB
# One line of NUL bytes, the size of a model's weights.
WEIGHTS_SIZE = 10 * GiB
# How much the bridge's peak resident size may grow while it maps that tree: far less than the
# file (the benchmark holds the bridge to its tighter target).
PEAK_GROWTH_LIMIT = 64 * MiB
# Minutes of reading, so the read is still going when its client leaves.
LONG_READ_SIZE = 1024 * GiB
# How much the bridge must have read before its client leaves: the read is under way.
UNDER_WAY = 256 * MiB
# What the bridge may still read once it has had a moment to see its client gone: a few pieces.
QUIET_LIMIT = 16 * MiB


def sparse_problem(folder):
    """Why `folder` cannot hold a large sparse file; None when it can."""
    probe = os.path.join(folder, "sparse-probe")
    try:
        with open(probe, "wb") as f:
            f.truncate(256 * MiB)
        used = os.stat(probe).st_blocks * 512
    except OSError as error:
        return f"cannot make a sparse file in {folder}: {error}"
    finally:
        if os.path.exists(probe):
            os.remove(probe)
    if used > MiB:
        return f"the file system of {folder} does not keep files sparse ({used} bytes for a hole of 256 MiB)"
    return None


def bytes_read(pid):
    """What the process has read through read(2) and its kin so far (rchar), from any file."""
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise AssertionError(f"/proc/{pid}/io has no rchar")


def cmd(name, body, timeout=30):
    return curl("/cmd/" + name, method="POST", headers=JSON, body=json.dumps(body), timeout=timeout)


class RepoMapBoundsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bridge = Bridge()
        cls.pid = cls.bridge.process.pid

    @classmethod
    def tearDownClass(cls):
        cls.bridge.cleanup()

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="bridge-repo-map-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        problem = sparse_problem(self.folder)
        if problem:
            self.skipTest(problem)

    def sparse_file(self, path, size, head=b""):
        try:
            with open(path, "wb") as f:
                f.write(head)
                f.truncate(size)
        except OSError as error:
            self.skipTest(f"cannot make a sparse file of {size} bytes: {error}")

    def test_a_huge_file_is_mapped_in_bounded_memory(self):
        self.sparse_file(os.path.join(self.folder, "weights.bin"), WEIGHTS_SIZE)
        with open(os.path.join(self.folder, "main.py"), "w") as f:
            f.write("x\n")
        peak_before = status_kib(self.pid, "VmHWM")
        reply = cmd("repo_map", {"workingDirectory": self.folder}, timeout=600)
        grown = (status_kib(self.pid, "VmHWM") - peak_before) * 1024
        self.assertEqual(reply.status, 200, reply)
        snippets = {entry["path"]: entry["snippet"] for entry in reply.json()["files"]}
        # A file of NUL bytes is UTF-8, and its one line is code.
        self.assertEqual(snippets, {"main.py": "x", "weights.bin": "\0" * 160 + "\u2026"})
        self.assertLess(grown, PEAK_GROWTH_LIMIT, f"peak resident size grew by {grown // MiB} MiB")

    def test_a_long_read_ends_when_its_client_goes(self):
        # Short first lines: the snippet is settled at once, and only the check of the rest is long.
        self.sparse_file(os.path.join(self.folder, "big.txt"), LONG_READ_SIZE, b"# notes\n" * 40)
        body = json.dumps({"workingDirectory": self.folder}).encode()

        for name, start in ways_to_leave("/cmd/repo_map", body):
            with self.subTest(name):
                before = bytes_read(self.pid)
                leave = start()
                deadline = time.monotonic() + 30
                while bytes_read(self.pid) - before <= UNDER_WAY and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertGreater(bytes_read(self.pid) - before, UNDER_WAY, "the read never got going")
                leave()
                time.sleep(1.5)
                quiet = bytes_read(self.pid)
                time.sleep(1)
                went_on = bytes_read(self.pid) - quiet
                self.assertLess(went_on, QUIET_LIMIT,
                                f"the read went on without its client ({went_on // MiB} MiB in a second)")
                self.assertEqual(curl("/health", timeout=5).status, 200)


if __name__ == "__main__":
    unittest.main()
