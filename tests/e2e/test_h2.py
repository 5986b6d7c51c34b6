"""HTTP/2 with prior knowledge: the same gate, routes and answers as HTTP/1.1."""

import json
import os
import socket
import subprocess
import unittest

import h2_frames
from bridge_process import BASE, Bridge, curl, sanitizer_environment, status_kib
from fake_backend import FakeBackend, pieces_body


def h2(path, **kwargs):
    return curl(path, extra=["--http2-prior-knowledge"], **kwargs)


class Http2Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = FakeBackend()
        cls.bridge = Bridge()

    @classmethod
    def tearDownClass(cls):
        cls.bridge.cleanup()
        cls.backend.close()

    def peak_kib(self):
        return status_kib(self.bridge.process.pid, "VmHWM")

    def test_same_answers_as_http1(self):
        reply = h2("/health")
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.header("content-type"), "application/json")
        self.assertIn(b'"status":"ok"', reply.body)
        self.assertEqual(h2("/health", method="HEAD").body, b"")
        self.assertEqual(h2("/nothing").status, 404)
        self.assertEqual(h2("/health", method="POST").status, 405)
        missing = h2("/cmd/nope", method="POST")
        self.assertEqual((missing.status, missing.json()),
                         (501, {"error": "command 'nope' not implemented on bridge"}))

    def test_every_answer_has_its_date(self):
        import email.utils
        import time
        for name, reply in [("http/1.1 /health", curl("/health")), ("http/2 /health", h2("/health")),
                            ("http/2 404", h2("/nothing")), ("http/1.1 405", curl("/health", method="POST"))]:
            with self.subTest(name):
                date = reply.header("date")
                self.assertIsNotNone(date, reply.headers if hasattr(reply, "headers") else reply)
                self.assertRegex(date, r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$")
                self.assertLess(abs(email.utils.parsedate_to_datetime(date).timestamp() - time.time()), 5)

    def test_gate_applies_to_the_authority(self):
        self.assertEqual(h2("/health", host="evil.example:47711").status, 403)
        self.assertEqual(h2("/health", headers={"Origin": "https://evil.example"}).status, 403)
        pre = h2("/cmd/x", method="OPTIONS",
                 headers={"Origin": "https://app.nimo.example", "Access-Control-Request-Method": "POST"})
        self.assertEqual(pre.status, 200)

    def test_many_streams_on_few_connections(self):
        done = subprocess.run(["h2load", "-n", "500", "-c", "2", "-m", "50", "http://127.0.0.1:47711/health"],
                              capture_output=True, text=True, timeout=60)
        self.assertIn("500 succeeded", done.stdout, done.stdout)

    def test_streamed_answer_arrives_whole_and_is_not_held(self):
        stream = {"Content-Type": "application/json"}
        reply = h2("/proxy/stream", method="POST", headers=stream,
                   body=json.dumps({"url": self.backend.url + "/pieces"}))
        self.assertEqual(reply.status, 200)
        self.assertTrue(reply.body == pieces_body(), "the streamed body differs from the upstream's")

        # What the client has read is let go: the bridge's peak grows by a few pieces, not by
        # the body. (A sanitizer build keeps freed memory aside, so there only the size counts.)
        size = 256 * 1024 * 1024
        try:
            with open(f"/proc/{self.bridge.process.pid}/clear_refs", "w") as refs:
                refs.write("5")  # the peak starts again from here
        except OSError:
            pass
        before = self.peak_kib()
        done = subprocess.run(
            ["curl", "-sS", "--noproxy", "*", "--http2-prior-knowledge", "-o", os.devnull,
             "-w", "%{http_version} %{size_download}", "-H", "Content-Type: application/json",
             "--data-binary", json.dumps({"url": self.backend.url + "/big?mib=256"}),
             BASE + "/proxy/stream"],
            capture_output=True, text=True, timeout=120)
        self.assertEqual(done.stdout, f"2 {size}", done.stderr)
        if not sanitizer_environment():
            self.assertLess(self.peak_kib() - before, 8 * 1024)

    def test_answers_without_content_end_with_their_head(self):
        # A 204 or 304 is its HEADERS frame alone, ending the stream, with no length.
        json_type = {"Content-Type": "application/json"}
        for route in ("/proxy", "/proxy/stream"):
            for status in (204, 304):
                with self.subTest(route=route, status=status):
                    body = json.dumps({"url": f"{self.backend.url}/no-content?status={status}"})
                    reply = h2(route, method="POST", headers=json_type, body=body)
                    self.assertEqual(reply.status, status)
                    self.assertIsNone(reply.header("content-length"))
                    peer = h2_frames.Peer()
                    try:
                        fields = h2_frames.request_fields("POST", route, [("content-type", "application/json")])
                        peer.send(h2_frames.headers(1, fields), h2_frames.data(1, body.encode(), end_stream=True))
                        seen = peer.frames_until(lambda f: f[0] == h2_frames.HEADERS and f[2] == 1, 10)
                        kind, flags, _, block = seen[-1]
                        self.assertEqual((kind, h2_frames.status_of(block)), (h2_frames.HEADERS, status))
                        self.assertTrue(flags & h2_frames.END_STREAM, "a DATA frame follows the head")
                    finally:
                        peer.close()

    def test_protocol_error_ends_only_that_connection(self):
        with socket.create_connection(("127.0.0.1", 47711), timeout=5) as s:
            s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x04\x99\x00\x00\x00\x00\x00garbage-frames")
            data = b""
            try:
                while chunk := s.recv(4096):
                    data += chunk
            except (ConnectionResetError, socket.timeout):
                pass
        self.assertEqual(h2("/health").status, 200)


if __name__ == "__main__":
    unittest.main()
