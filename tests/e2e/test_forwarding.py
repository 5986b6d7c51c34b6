"""/proxy, /proxy/stream and /external through the real bridge, against a local back-end."""

import json
import socket
import subprocess
import time
import unittest

from bridge_process import BASE, Bridge, curl
from fake_backend import FakeBackend, pieces_body

JSON = {"Content-Type": "application/json"}


def post(route, body, headers=None, raw=None):
    merged = dict(JSON)
    merged.update(headers or {})
    return curl(route, method="POST", headers=merged, body=raw if raw is not None else json.dumps(body))


def read_answer(data):
    """One HTTP/1.1 answer off the front of `data` (to a request other than HEAD): its status, its
    fields (lower-case name -> value), its body, and the bytes after it."""
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    fields = {name.strip().lower(): value.strip() for name, _, value in (line.partition(":") for line in lines[1:])}
    if status < 200 or status in (204, 304):
        return status, fields, b"", rest
    if fields.get("transfer-encoding") == "chunked":
        body = b""
        while True:
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line, 16)
            body, rest = body + rest[:size], rest[size + 2:]
            if size == 0:
                return status, fields, body, rest
    length = int(fields["content-length"])
    return status, fields, rest[:length], rest[length:]


class ForwardingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = FakeBackend()
        cls.bridge = Bridge()

    @classmethod
    def tearDownClass(cls):
        cls.bridge.cleanup()
        cls.backend.close()

    def test_proxy_passes_status_type_and_body(self):
        reply = post("/proxy", {"url": self.backend.url + "/echo", "method": "POST", "body": "",
                                "headers": {"Content-Type": "text/x-extra", "X-Test": "1"}})
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.header("content-type"), "application/json")
        self.assertIsNone(reply.header("x-upstream"))
        echoed = reply.json()
        self.assertEqual(echoed["method"], "POST")
        self.assertEqual(echoed["content_type"], ["application/json", "text/x-extra"])
        self.assertEqual(echoed["x_test"], ["1"])
        missing = post("/proxy", {"url": self.backend.url + "/status/404"})
        self.assertEqual((missing.status, missing.json()), (404, {"error": "from backend"}))
        bare = post("/proxy", {"url": self.backend.url + "/bare"})
        self.assertEqual((bare.header("content-type"), bare.body), ("application/octet-stream", b"raw bytes"))
        lower = post("/proxy", {"url": self.backend.url + "/echo", "method": "post"})
        self.assertEqual(lower.json()["method"], "GET")

    def test_proxy_refusals_and_body_reader(self):
        refused = post("/proxy", {"url": "http://192.168.1.20:8188/x"})
        self.assertEqual((refused.status, refused.json()),
                         (400, {"error": "host '192.168.1.20' not allowed — configure remote backends via settings"}))
        self.assertEqual(post("/proxy", {"url": "file:///etc/passwd"}).json(), {"error": "blocked scheme: file"})
        bad_header = post("/proxy", {"url": self.backend.url + "/echo", "headers": {"Bad Name": "x"}})
        self.assertEqual(bad_header.status, 500)
        self.assertTrue(bad_header.json()["error"].startswith("proxy: "))
        self.assertEqual(post("/proxy", {"url": "x"}, headers={"Content-Type": "text/plain"}).status, 415)
        self.assertEqual(post("/proxy", None, raw="{").status, 400)
        self.assertEqual(post("/proxy", {"url": 5}).status, 422)
        self.assertEqual(post("/proxy", None, raw=json.dumps({"url": "x" * 3_000_000})).status, 413)
        timeout = post("/proxy", {"url": self.backend.url + "/ndjson?lines=3&gap_ms=500", "timeout_ms": 200})
        self.assertEqual(timeout.status, 500)
        self.assertRegex(timeout.json()["error"], r"^proxy( read)?: .*timed out")

    def test_answers_without_content_leave_the_connection_readable(self):
        # Each answer is read as RFC 9112 has a client read it, and the /health answer pipelined
        # behind it must start right where it ends: a stray length, chunk or body shows up there.
        cases = [
            ("/no-content?status=204", 204, None),
            ("/no-content?status=304", 304, None),
            ("/informational", 200, b"final"),
            ("/switch", 500, "the server switched protocols (101) without being asked"),
        ]
        for route, prefix in (("/proxy", "proxy"), ("/proxy/stream", "proxy_stream")):
            for path, status, content in cases:
                with self.subTest(route=route, path=path):
                    body = json.dumps({"url": self.backend.url + path}).encode()
                    with socket.create_connection(("127.0.0.1", 47711), timeout=10) as s:
                        s.sendall(b"POST %s HTTP/1.1\r\nHost: 127.0.0.1:47711\r\n"
                                  b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                                  b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:47711\r\nConnection: close\r\n\r\n"
                                  % (route.encode(), len(body), body))
                        received = b""
                        while chunk := s.recv(65536):
                            received += chunk
                    got, fields, answer, rest = read_answer(received)
                    self.assertEqual(got, status, received)
                    if content is None:
                        self.assertFalse({"content-length", "transfer-encoding", "content-type"} & set(fields), fields)
                        self.assertEqual(answer, b"")
                    elif isinstance(content, bytes):
                        self.assertEqual(answer, content)
                    else:
                        self.assertEqual(json.loads(answer), {"error": f"{prefix}: {content}"})
                    self.assertEqual(read_answer(rest)[0], 200, rest)

    def test_stream_delivers_lines_as_they_arrive(self):
        command = ["curl", "-sS", "-N", "--noproxy", "*", "-H", "Content-Type: application/json",
                   "--data-binary", json.dumps({"url": self.backend.url + "/ndjson?lines=5&gap_ms=300"}),
                   "-D", "-", BASE + "/proxy/stream"]
        started = time.time()
        process = subprocess.Popen(command, stdout=subprocess.PIPE)
        head = b""
        while b"\r\n\r\n" not in head:
            head += process.stdout.read(1)
        self.assertIn(b"content-type: application/x-ndjson", head.lower())
        self.assertIn(b"cache-control: no-cache", head.lower())
        first = process.stdout.readline()
        first_at = time.time() - started
        rest = process.stdout.read()
        process.wait()
        self.assertEqual(json.loads(first)["i"], 0)
        self.assertEqual(len(rest.splitlines()), 4)
        # The first line came long before the upstream finished (5 lines, 300 ms apart).
        self.assertLess(first_at, 1.2)

    def test_stream_client_gone_ends_upstream(self):
        with socket.create_connection(("127.0.0.1", 47711)) as s:
            body = json.dumps({"url": self.backend.url + "/big?mib=512"}).encode()
            s.sendall(b"POST /proxy/stream HTTP/1.1\r\nHost: 127.0.0.1:47711\r\nContent-Type: application/json\r\n"
                      b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
            s.recv(65536)
        deadline = time.time() + 10
        while time.time() < deadline and self.backend.big_sent == 0:
            time.sleep(0.1)
        self.assertLess(self.backend.big_sent, 512 * 1024 * 1024)

    def test_stream_pieces_of_every_size_arrive_byte_identical(self):
        reply = post("/proxy/stream", {"url": self.backend.url + "/pieces"})
        self.assertEqual(reply.status, 200)
        expected = pieces_body()
        self.assertEqual(len(reply.body), len(expected))
        self.assertTrue(reply.body == expected, "the streamed body differs from the upstream's")

    def test_stream_ndjson_lines_arrive_one_by_one(self):
        command = ["curl", "-sS", "-N", "--noproxy", "*", "-H", "Content-Type: application/json",
                   "--data-binary", json.dumps({"url": self.backend.url + "/ndjson?lines=6&gap_ms=200"}),
                   BASE + "/proxy/stream"]
        process = subprocess.Popen(command, stdout=subprocess.PIPE)
        delays = []
        for line in process.stdout:
            delays.append(time.time() - json.loads(line)["t"])
        process.wait()
        self.assertEqual(len(delays), 6)
        # Each line is out well before the upstream sends the next one 200 ms later: a small
        # piece never waits for more to arrive.
        self.assertLess(max(delays), 0.1, delays)

    def test_stream_slow_reader_holds_back_upstream(self):
        size = 256 * 1024 * 1024
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
            s.connect(("127.0.0.1", 47711))
            body = json.dumps({"url": self.backend.url + "/big?mib=256"}).encode()
            s.sendall(b"POST /proxy/stream HTTP/1.1\r\nHost: 127.0.0.1:47711\r\nConnection: close\r\n"
                      b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
            received = len(s.recv(65536))
            # The reader stops: the upstream's writes soon block and its count stands still.
            last, still = -1, 0
            deadline = time.time() + 20
            while still < 10 and time.time() < deadline:
                time.sleep(0.1)
                now = self.backend.big_written
                still = still + 1 if now == last else 0
                last = now
            self.assertGreater(last, 0)
            # What the sockets on the way buffer, and no more than a few hundred KiB in the bridge.
            self.assertLess(last, 48 * 1024 * 1024)
            while chunk := s.recv(1 << 20):
                received += len(chunk)
        self.assertGreater(received, size)
        deadline = time.time() + 10
        while time.time() < deadline and self.backend.big_sent != size:
            time.sleep(0.05)
        self.assertEqual(self.backend.big_sent, size)

    def test_external_refuses_local_targets(self):
        self.assertEqual(post("/external", {"url": "http://127.0.0.1/"}).json(), {"error": "blocked: localhost"})
        self.assertEqual(post("/external", {"url": "http://[fe80::1]/"}).json(),
                         {"error": "blocked: private IPv6 fe80::1"})
        # A name that resolves to loopback is refused by the address actually connected to.
        sneaky = post("/external", {"url": f"http://localtest.invalid:{self.backend.port}/echo"})
        self.assertEqual(sneaky.status, 500)
        redirect = post("/external", {"url": f"http://0x7f.1:{self.backend.port}/"})
        self.assertEqual(redirect.json(), {"error": "blocked: localhost"})


if __name__ == "__main__":
    unittest.main()
