"""HTTP/2 with prior knowledge: the same gate, routes and answers as HTTP/1.1."""

import socket
import subprocess
import unittest

from bridge_process import Bridge, curl


def h2(path, **kwargs):
    return curl(path, extra=["--http2-prior-knowledge"], **kwargs)


class Http2Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bridge = Bridge()

    @classmethod
    def tearDownClass(cls):
        cls.bridge.cleanup()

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
