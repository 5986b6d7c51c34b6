"""Background tasks and downloads through the real port, where their costs are bounded: a task
that writes megabytes ends with exactly the last 64 KiB of what it wrote, and a download whose
destination is not a regular file (a FIFO nobody reads) fails at once instead of holding a thread
of the blocking pool, so the commands that need that pool still answer; a cancelled download
closes its connection at once, whatever it waits for, and stays cancelled."""

import json
import os
import time
import unittest

import held_answer_upstream
from bridge_process import Bridge, BridgeTest, curl
from held_answer_upstream import HeldAnswerUpstream
from load_tools import wait_until
from load_upstream import LoadUpstream

JSON = {"Content-Type": "application/json"}
TAIL_LIMIT = 65536
# More downloads to FIFOs than the blocking pool has threads.
FIFO_DOWNLOADS = 40
# A cancelled download's connection is closed within this many seconds.
CANCEL_CLOSE_LIMIT = 1.0


def cmd(name, body=None, timeout=30):
    return curl("/cmd/" + name, method="POST", headers=JSON,
                body=json.dumps(body if body is not None else {}), timeout=timeout)


def tail_text(output):
    """What a task reports for `output`: its last 64 KiB as text, each byte of a character cut at
    the front (a lone continuation byte) shown as U+FFFD."""
    return output[-TAIL_LIMIT:].decode("utf-8", "replace")


class TaskOutputTailTest(BridgeTest):
    def finished(self, task_id):
        def ended():
            status = cmd("shell_task_status", {"id": task_id}).json()
            return status if not status["running"] else None
        status = wait_until(ended, 60)
        self.assertTrue(status, f"task {task_id} did not end")
        return status

    def test_long_output_ends_with_exactly_its_last_64_kib(self):
        cases = [
            # 3,000,000 bytes of six-byte lines: the kept part begins on the last byte of a "€".
            ("yes '€é' | head -n 500000", "€é\n".encode() * 500_000),
            # Standard error alone, lines of every length from 2 to 7 bytes.
            ("seq 1 600000 >&2", "".join(f"{i}\n" for i in range(1, 600_001)).encode()),
            ("head -c 5000000 /dev/zero | tr '\\0' z; printf end", b"z" * 5_000_000 + b"end"),
        ]
        for command, output in cases:
            with self.subTest(command=command):
                started = cmd("shell_task_start", {"command": command})
                self.assertEqual(started.status, 200, started)
                task_id = started.json()["id"]
                status = self.finished(task_id)
                self.assertEqual((status["exit_code"], status["cancelled"]), (0, False), status)
                expected = tail_text(output)
                self.assertEqual(len(status["output_tail"]), len(expected))
                self.assertEqual(status["output_tail"], expected)
                listed = [t for t in cmd("shell_task_list").json()["tasks"] if t["id"] == task_id]
                self.assertEqual(listed, [status])


class DownloadDestinationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.upstream = LoadUpstream()
        cls.bridge = Bridge()
        cls.fifos = []

    @classmethod
    def tearDownClass(cls):
        # Should a download wait in the open of its FIFO (the fault this guards against), a
        # reader lets it go, so the bridge can stop.
        for path in cls.fifos:
            try:
                os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
            except OSError:
                pass
        cls.bridge.cleanup()
        cls.upstream.close()

    def url(self, seed, size=200_000):
        return f"{self.upstream.url}/stream?seed={seed}&size={size}"

    def start(self, download_id, path, seed):
        started = cmd("download_model_to_path", {"url": self.url(seed), "path": path, "id": download_id})
        self.assertEqual(started.status, 200, started)
        self.assertEqual(started.json(), {"id": download_id, "ok": True})

    def ended(self, ids):
        """The entries of `ids` once every one of them has ended; None after 30 s."""
        def all_ended():
            entries = cmd("download_progress").json()
            if all(entries[i]["status"] not in ("running", "paused") for i in ids):
                return entries
            return None
        return wait_until(all_ended, 30)

    def make_fifo(self, name):
        path = os.path.join(self.bridge.home, name)
        os.mkfifo(path)
        self.fifos.append(path)
        return path

    def test_fifo_destinations_fail_and_leave_the_pool_free(self):
        ids = []
        for n in range(FIFO_DOWNLOADS):
            path = self.make_fifo(f"fifo-{n}")
            self.start(f"fifo-{n}", path, f"fifo-{n}")
            ids.append(f"fifo-{n}")
        entries = self.ended(ids)
        self.assertTrue(entries, "downloads to FIFOs did not end")
        for download_id in ids:
            self.assertEqual(entries[download_id]["status"], "error", entries[download_id])
            self.assertEqual(entries[download_id]["error"], "create file: not a regular file (FIFO)")

        # Commands that run on the blocking pool still answer, and at once.
        for _ in range(3):
            begun = time.monotonic()
            reply = cmd("get_current_time", timeout=5)
            self.assertEqual(reply.status, 200, reply)
            self.assertLess(time.monotonic() - begun, 5)
        note = os.path.join(self.bridge.home, "note.txt")
        with open(note, "w") as f:
            f.write("still here")
        self.assertEqual(cmd("fs_read", {"path": note}, timeout=5).json()["content"], "still here")


class CancelledDownloadTest(unittest.TestCase):
    """Cancels a download where its server holds the answer back: before the head, in the middle
    of the body, and just before the body's end. The connection closes at once, and the download
    reads "cancelled" from then on, also once the server has gone on to finish its answer."""

    @classmethod
    def setUpClass(cls):
        cls.upstream = HeldAnswerUpstream()
        cls.bridge = Bridge()

    @classmethod
    def tearDownClass(cls):
        cls.bridge.cleanup()
        cls.upstream.close()

    def test_cancel_closes_the_connection_and_the_status_stays(self):
        for route in ("/before-head", "/mid-body", "/before-end"):
            with self.subTest(route=route):
                download_id = "held" + route.replace("/", "-")
                path = os.path.join(self.bridge.home, download_id + ".bin")
                url = f"{self.upstream.url}{route}?id={download_id}"
                started = cmd("download_model_to_path",
                              {"url": url, "path": path, "id": download_id})
                self.assertEqual(started.json(), {"id": download_id, "ok": True}, started)

                def stalled():
                    held = [c for c in self.upstream.matching(download_id) if c.stalled.is_set()]
                    return held[0] if held else None
                connection = wait_until(stalled, 30)
                self.assertTrue(connection, "the download's request did not arrive")
                # The bridge has written all it was sent and waits for more.
                sent = held_answer_upstream.SENT_BEFORE_STALL[route]
                if sent:
                    self.assertTrue(wait_until(
                        lambda: os.path.exists(path) and os.path.getsize(path) == sent, 30))

                cancelled_at = time.monotonic()
                cancelled = cmd("cancel_download", {"id": download_id})
                self.assertEqual(cancelled.json(), {"ok": True}, cancelled)
                connection.closed.wait(5)
                closed_at = connection.closed_at

                # The server finishes its answer; the download still reads as cancelled.
                connection.released.set()
                seen = []
                for _ in range(10):
                    seen.append(cmd("download_progress").json()[download_id])
                    time.sleep(0.1)
                self.assertEqual([entry["status"] for entry in seen], ["cancelled"] * 10)
                self.assertEqual(seen[-1]["error"], None)

                self.assertIsNotNone(closed_at, "the connection stayed open after the cancel")
                self.assertLess(closed_at - cancelled_at, CANCEL_CLOSE_LIMIT)
                # The file holds what had arrived; none is made when no answer had begun.
                if sent:
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), held_answer_upstream.body_bytes(0, sent))
                else:
                    self.assertFalse(os.path.exists(path))


if __name__ == "__main__":
    unittest.main()
