"""Hostile requests against the real bridge on its real port: rebinding hosts, foreign origins,
forged tokens, private fetch targets, smuggled requests, NUL characters and option-like git
addresses. Every refusal is checked together with its proof that nothing ran: a marker file that
was not written, a setting that did not change, a stand-in server that saw no request."""

import base64
import hashlib
import hmac
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from collections import Counter
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from bridge_process import Bridge, curl
from fake_backend import FakeBackend
from fake_cloud import ISSUER, FakeCloud, SigningKey, b64url

HOST = "127.0.0.1:47711"
WEB_APP = "https://app.nimo.example"
JSON = {"Content-Type": "application/json"}


# ---------------------------------------------------------------------------------------------
# Raw HTTP/1.1 over a socket, for the shapes curl will not send.

def request_bytes(method, path, headers=(), body=b""):
    """One request; `headers` is a list of (name, value) sent in order, exactly as given."""
    if isinstance(body, str):
        body = body.encode()
    lines = [f"{method} {path} HTTP/1.1".encode()]
    for name, value in headers:
        lines.append(name.encode() + b": " + (value if isinstance(value, bytes) else value.encode()))
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


def exchange(data, timeout=10):
    """Sends `data`, ends the sending side, and returns every byte the bridge answers until it
    closes the connection."""
    with socket.create_connection(("127.0.0.1", 47711), timeout=timeout) as s:
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the bridge refused the request and closed before reading all of it
        out = b""
        try:
            while chunk := s.recv(65536):
                out += chunk
        except ConnectionResetError:
            pass
        return out


def responses(data):
    """The responses in `data` as (status, headers, body); headers are lower-case names."""
    out = []
    while data:
        head, sep, data = data.partition(b"\r\n\r\n")
        if not sep:
            raise AssertionError(f"incomplete response head: {head[:200]!r}")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), []).append(value.strip())
        if "chunked" in ",".join(headers.get("transfer-encoding", [])).lower():
            body = b""
            while True:
                size_line, _, data = data.partition(b"\r\n")
                size = int(size_line.split(b";")[0], 16)
                body += data[:size]
                data = data[size + 2:]
                if size == 0:
                    break
        else:
            length = int(headers.get("content-length", ["0"])[0])
            body, data = data[:length], data[length:]
        out.append((status, headers, body))
    return out


def raw(method, path, headers=(), body=b""):
    """One raw request that closes its connection; returns its single answer."""
    fields = list(headers) + [("Connection", "close")]
    if body:
        fields.append(("Content-Length", str(len(body.encode() if isinstance(body, str) else body))))
    answers = responses(exchange(request_bytes(method, path, fields, body)))
    if len(answers) != 1:
        raise AssertionError(f"expected one answer, got {answers}")
    return answers[0]


LIMIT = 2_097_152  # the longest request body a route reads


class Conversation:
    """One connection as the client saw it: every byte the bridge sent, and how it ended."""

    def __init__(self, data, ending, sent_all):
        self.data = data
        # "eof": the bridge ended its side cleanly; "reset": it reset the connection; "open":
        # it had ended neither when the client gave up waiting.
        self.ending = ending
        # False when sending failed: the bridge reset the connection before taking every byte.
        self.sent_all = sent_all

    def answers(self):
        return responses(self.data)

    def statuses(self):
        """The answers' statuses; an answer cut off in the middle shows as "cut"."""
        try:
            return [status for status, _, _ in self.answers()]
        except (AssertionError, ValueError, IndexError):
            return ["cut"]

    def __repr__(self):
        return f"Conversation({self.statuses()}, {self.ending}, sent_all={self.sent_all}, {self.data[:300]!r})"


def pieces(data, sizes):
    """`data` cut into pieces whose sizes `sizes` yields in turn."""
    at = 0
    while at < len(data):
        size = max(1, next(sizes))
        yield data[at:at + size]
        at += size


def converse(data, half_close=True, timeout=10, sizes=None):
    """Sends `data` (in pieces of the sizes `sizes` yields, when given), ends the sending side
    when `half_close`, then reads until the bridge ends the connection or `timeout` passes."""
    with socket.create_connection(("127.0.0.1", 47711), timeout=timeout) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        deadline = time.monotonic() + timeout
        sent_all = True
        try:
            for piece in (pieces(data, sizes) if sizes else [data]):
                s.sendall(piece)
            if half_close:
                s.shutdown(socket.SHUT_WR)
        except OSError:
            sent_all = False
        out = bytearray()
        ending = "open"
        try:
            while (left := deadline - time.monotonic()) > 0:
                s.settimeout(left)
                chunk = s.recv(65536)
                if not chunk:
                    ending = "eof"
                    break
                out += chunk
        except (ConnectionResetError, BrokenPipeError):
            ending = "reset"
        except socket.timeout:
            pass
        return Conversation(bytes(out), ending, sent_all)


def h2_status(path, fields, body=None, folder=None):
    """The status of one HTTP/2 request (prior knowledge) that nghttp sends with `fields` added
    as given: `:authority` always names the bridge, a `host` field among them is sent besides."""
    command = ["nghttp", "-v"]
    for name, value in fields.items():
        command += ["-H", f"{name}: {value}"]
    if body is not None:
        data = os.path.join(folder, "h2-body")
        with open(data, "w") as f:
            f.write(body)
        command += ["-d", data]
    done = subprocess.run(command + [f"http://{HOST}{path}"], capture_output=True, text=True, timeout=30)
    statuses = re.findall(r"recv \(stream_id=\d+\) :status: (\d+)", done.stdout)
    if len(statuses) != 1:
        raise AssertionError(f"nghttp got {statuses}: {done.stdout[-2000:]} {done.stderr}")
    return int(statuses[0])


def overlong_body(inner):
    """A body longer than any route reads, holding the request `inner` at its start and again
    where the limit falls: the two places a server that stopped reading the body would parse."""
    body = inner + b"x" * (LIMIT - len(inner)) + inner
    return body + b"x" * (LIMIT + 65536 - len(body))


def hidden_in_body(framing, inner):
    """(framing fields, body bytes) of an over-long body that carries the request `inner`."""
    body = overlong_body(inner)
    if framing == "length":
        return [("Content-Length", str(len(body)))], body
    if framing == "chunked":
        return [("Transfer-Encoding", "chunked")], b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
    if framing == "chunked in 64 KiB pieces":
        # The chunk that crosses the limit begins with `inner`.
        chunks = b"".join(b"%x\r\n%s\r\n" % (len(piece), piece) for piece in pieces(body, iter(lambda: 65536, 0)))
        return [("Transfer-Encoding", "chunked")], chunks + b"0\r\n\r\n"
    # The size line of a chunk longer than the limit is where a parser that refuses the chunk
    # stops; written to read as a request line, it makes what follows it (a Host field, then
    # `inner`) read as requests too.
    assert framing == "chunked, the size line reads as a request line"
    data = b"Host: " + HOST.encode() + b"\r\n\r\n" + body
    return [("Transfer-Encoding", "chunked")], b"%x /health HTTP/1.1\r\n%s\r\n0\r\n\r\n" % (len(data), data)


# ---------------------------------------------------------------------------------------------
# What a test can look at afterwards.

def config_of(bridge):
    path = os.path.join(bridge.home, ".local", "share", "tavra", "config.json")
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        return json.load(f)


class Marks:
    """Marker files: a command that writes one has run."""

    def __init__(self, home):
        self.home = home
        self.folder = os.path.join(home, "marks")
        os.makedirs(self.folder, exist_ok=True)

    def path(self, tag):
        return os.path.join(self.folder, tag)

    def written(self):
        return sorted(os.listdir(self.folder))

    def write_body(self, tag):
        return json.dumps({"path": self.path(tag), "content": "ran"})

    def write_request(self, tag, close=True):
        """A complete POST /cmd/fs_write that leaves the marker `tag`."""
        body = self.write_body(tag).encode()
        headers = [("Host", HOST), ("Content-Type", "application/json"), ("Content-Length", str(len(body)))]
        if close:
            headers.append(("Connection", "close"))
        return request_bytes("POST", "/cmd/fs_write", headers, body)

    # Commands that leave a marker: `fs_write` naming it by its whole path, `fs_write` naming it
    # by a path the agent workspace resolves, and a shell that touches it.
    KINDS = ("fs_write", "fs_write, relative", "shell_execute")

    def workspace_path(self, tag):
        return os.path.join(self.home, "agent-workspace", "default", "marks-" + tag)

    def request(self, kind, tag, close=True):
        """A complete request of command `kind` that leaves the marker `tag` when it runs."""
        if kind == "fs_write":
            return self.write_request(tag, close)
        if kind == "fs_write, relative":
            path, body = "/cmd/fs_write", json.dumps({"path": "marks-" + tag, "content": "ran"})
        else:
            assert kind == "shell_execute"
            path, body = "/cmd/shell_execute", json.dumps({"command": f"touch '{self.path(tag)}'"})
        headers = [("Host", HOST), ("Content-Type", "application/json"), ("Content-Length", str(len(body)))]
        if close:
            headers.append(("Connection", "close"))
        return request_bytes("POST", path, headers, body)

    def ran(self, tag):
        """Whether a request of any kind left the marker `tag`."""
        return os.path.exists(self.path(tag)) or os.path.exists(self.workspace_path(tag))

    def forget(self, tag):
        for path in (self.path(tag), self.workspace_path(tag)):
            if os.path.exists(path):
                os.remove(path)

    def clear(self):
        """Removes every marker, so that one test's leaves no trace in the next one's."""
        for name in os.listdir(self.folder):
            os.remove(os.path.join(self.folder, name))
        workspace = os.path.dirname(self.workspace_path("x"))
        if os.path.isdir(workspace):
            for name in os.listdir(workspace):
                if name.startswith("marks-"):
                    os.remove(os.path.join(workspace, name))


class RecordingServer:
    """A local service that records every request it gets, on IPv4 or IPv6 loopback."""

    def __init__(self, family=socket.AF_INET):
        self.requests = []
        server = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                server.requests.append(self.path)
                self.send_response(200)
                self.send_header("Content-Length", "6")
                self.end_headers()
                self.wfile.write(b"secret")

        class Server(ThreadingHTTPServer):
            address_family = family
            daemon_threads = True

        self.server = Server(("::1" if family == socket.AF_INET6 else "127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def loopback_names_in_hosts_file():
    """Names that /etc/hosts maps to a loopback address, other than localhost itself: they pass
    any check of the URL's text and must be caught by the address actually connected to."""
    names = []
    try:
        with open("/etc/hosts") as f:
            for line in f:
                fields = line.split("#")[0].split()
                if len(fields) < 2 or not (fields[0].startswith("127.") or fields[0] == "::1"):
                    continue
                for name in fields[1:]:
                    lowered = name.lower().rstrip(".")
                    if lowered != "localhost" and not lowered.endswith(".localhost"):
                        names.append(name)
    except OSError:
        pass
    return names


# ---------------------------------------------------------------------------------------------

class AttackTest(unittest.TestCase):
    """One bridge without required tokens, a fake `git` first on its PATH."""

    @classmethod
    def setUpClass(cls):
        cls.fake_bin = tempfile.mkdtemp(prefix="bridge-attack-bin-")
        cls.git_log = os.path.join(cls.fake_bin, "git.log")
        with open(os.path.join(cls.fake_bin, "git"), "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{cls.git_log}'\nexit 0\n")
        os.chmod(os.path.join(cls.fake_bin, "git"), 0o755)
        cls.backend = FakeBackend()
        cls.bridge = Bridge(env={"PATH": cls.fake_bin + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
        cls.marks = Marks(cls.bridge.home)

    @classmethod
    def tearDownClass(cls):
        cls.bridge.cleanup()
        cls.backend.close()
        shutil.rmtree(cls.fake_bin, ignore_errors=True)

    def setUp(self):
        self.backend.requests.clear()

    def cmd(self, name, body, headers=None):
        merged = dict(JSON)
        merged.update(headers or {})
        return curl("/cmd/" + name, method="POST", headers=merged,
                    body=body if isinstance(body, str) else json.dumps(body))

    # -- DNS rebinding -----------------------------------------------------------------------

    def test_rebinding_hosts_are_refused_before_anything_else(self):
        refused = [
            [("Host", "attacker.example:47711")],
            [("Host", "127.0.0.1:80")],
            [("Host", "127.0.0.1")],
            [("Host", "localhost")],
            [("Host", "127.0.0.1.nip.io:47711")],
            [("Host", "127.0.0.1:47711.attacker.example")],
            [("Host", "127.0.0.1.:47711")],
            [("Host", "localhost.:47711")],
            [("Host", "user@127.0.0.1:47711")],
            [("Host", "127.0.0.1:47711@attacker.example")],
            [("Host", "[::1]")],
            [("Host", "[0:0:0:0:0:0:0:1]:47711")],
            [("Host", "2130706433:47711")],
            [("Host", "127.0.0.1:047711")],
            [("Host", "")],
            [],
            [("Host", HOST), ("Host", "attacker.example:47711")],
            [("Host", "attacker.example:47711"), ("Host", HOST)],
        ]
        for hosts in refused:
            shapes = [
                ("GET", "/health", [], b""),
                # A plain-text POST to a command without arguments: no preflight needed.
                ("POST", "/cmd/set_onboarding_done", [("Content-Type", "text/plain")], b"x"),
                ("POST", "/cmd/fs_write", [("Content-Type", "application/json")],
                 self.marks.write_body("rebind")),
                ("OPTIONS", "/cmd/set_onboarding_done",
                 [("Origin", WEB_APP), ("Access-Control-Request-Method", "POST")], b""),
            ]
            for method, path, headers, body in shapes:
                with self.subTest(hosts=hosts, method=method, path=path):
                    status, answer_headers, answer = raw(method, path, hosts + headers, body)
                    self.assertEqual((status, answer), (403, b""))
                    self.assertNotIn("access-control-allow-origin", answer_headers)
        self.assertIsNot(config_of(self.bridge).get("onboarding_done"), True)
        self.assertEqual(self.marks.written(), [])

        for host in ["127.0.0.1:47711", "LOCALHOST:47711", "LocalHost:47711", "localhost:47711", "[::1]:47711"]:
            with self.subTest(host=host):
                self.assertEqual(raw("GET", "/health", [("Host", host)])[0], 200)

    # -- foreign origins ---------------------------------------------------------------------

    def test_foreign_origins_are_refused_on_every_post_route(self):
        target = self.backend.url + "/echo"
        routes = [
            ("/cmd/set_onboarding_done", "text/plain", "{}"),
            ("/cmd/set_onboarding_done", "application/json", json.dumps({"done": True})),
            ("/cmd/set_ollama_host", "application/json", json.dumps({"host": "http://evil.example:1"})),
            ("/cmd/fs_write", "application/json", self.marks.write_body("cross-origin")),
            ("/proxy", "application/json", json.dumps({"url": target})),
            ("/proxy/stream", "application/json", json.dumps({"url": target})),
            # Its handler would answer 400 for this target: a 403 shows the gate refused first.
            ("/external", "application/json", json.dumps({"url": target})),
        ]
        origins = ["https://evil.example", "null", "http://127.0.0.1:8080", "http://localhost:47712",
                   "https://app.nimo.example.evil.example", "http://app.nimo.example",
                   "https://app.nimo.example:8443", "http://127.0.0.1:47711.evil.example", "file://"]
        for origin in origins:
            for path, content_type, body in routes:
                with self.subTest(origin=origin, path=path, content_type=content_type):
                    reply = curl(path, method="POST", headers={"Origin": origin, "Content-Type": content_type},
                                 body=body)
                    self.assertEqual((reply.status, reply.body), (403, b""))
                    self.assertIsNone(reply.header("access-control-allow-origin"))
                with self.subTest(origin=origin, path=path, preflight=True):
                    pre = curl(path, method="OPTIONS",
                               headers={"Origin": origin, "Access-Control-Request-Method": "POST",
                                        "Access-Control-Request-Headers": "content-type,authorization",
                                        "Access-Control-Request-Private-Network": "true"})
                    self.assertEqual((pre.status, pre.body), (403, b""))
                    self.assertIsNone(pre.header("access-control-allow-origin"))
                    self.assertIsNone(pre.header("access-control-allow-private-network"))
        config = config_of(self.bridge)
        self.assertIsNot(config.get("onboarding_done"), True)
        self.assertNotEqual(config.get("ollama_base"), "http://evil.example:1")
        self.assertEqual(self.marks.written(), [])
        self.assertEqual(self.backend.requests, [])

    def test_allowed_origins_pass(self):
        pre = curl("/proxy", method="OPTIONS",
                   headers={"Origin": WEB_APP, "Access-Control-Request-Method": "POST",
                            "Access-Control-Request-Private-Network": "true"})
        self.assertEqual(pre.status, 200)
        self.assertEqual(pre.header("access-control-allow-origin"), WEB_APP)
        self.assertEqual(pre.header("access-control-allow-private-network"), "true")
        host = self.cmd("set_ollama_host", {"host": "http://allowed-origin.test:11434"}, {"Origin": WEB_APP})
        self.assertEqual(host.status, 200, host)
        self.assertEqual(host.header("access-control-allow-origin"), WEB_APP)
        self.assertEqual(config_of(self.bridge)["ollama_base"], "http://allowed-origin.test:11434")
        proxied = curl("/proxy", method="POST", headers={"Origin": WEB_APP, **JSON},
                       body=json.dumps({"url": self.backend.url + "/echo"}))
        self.assertEqual(proxied.status, 200)
        self.assertEqual(len(self.backend.requests), 1)
        for origin in ["http://127.0.0.1:47711", "http://localhost:47711"]:
            tag = "own-origin-" + origin.rsplit("/", 1)[1].split(":")[0]
            written = curl("/cmd/fs_write", method="POST", headers={"Origin": origin, **JSON},
                           body=self.marks.write_body(tag))
            self.assertEqual(written.status, 200, written)
            self.assertTrue(os.path.exists(self.marks.path(tag)))
            os.remove(self.marks.path(tag))

    # -- /external to private and special addresses ------------------------------------------

    def test_external_refuses_every_private_and_special_address(self):
        v4 = RecordingServer()
        try:
            v6 = RecordingServer(socket.AF_INET6)
        except OSError:
            v6 = None
        try:
            p = v4.port
            p6 = v6.port if v6 else p
            localhost = "blocked: localhost"
            cases = [
                (f"http://2130706433:{p}/", localhost),
                (f"http://0177.0.0.1:{p}/", localhost),
                (f"http://0x7f.1:{p}/", localhost),
                (f"http://0x7f.0x0.0x0.0x1:{p}/", localhost),
                (f"http://017700000001:{p}/", localhost),
                (f"http://127.1:{p}/", localhost),
                (f"http://127.000.000.001:{p}/", localhost),
                # A dotted quad with a trailing dot is still that address.
                (f"http://127.0.0.1.:{p}/", localhost),
                (f"HTTP://127.0.0.1:{p}/", localhost),
                (f"https://127.0.0.1:{p}/", localhost),
                (f"http://%31%32%37.0.0.1:{p}/", localhost),
                (f"http://example.com@127.0.0.1:{p}/", localhost),
                (f"http://LOCALHOST:{p}/", localhost),
                (f"http://admin.localhost:{p}/", localhost),
                (f"http://0.0.0.0:{p}/", localhost),
                (f"http://0:{p}/", localhost),
                (f"http://[::ffff:127.0.0.1]:{p}/", localhost),
                (f"http://[::ffff:7f00:1]:{p}/", localhost),
                (f"http://[64:ff9b::7f00:1]:{p}/", localhost),
                (f"http://[::1]:{p6}/", localhost),
                (f"http://[0:0:0:0:0:0:0:1]:{p6}/", localhost),
                (f"http://[::]:{p6}/", "blocked: private IPv6 ::"),
                (f"http://[::]:{p}/", "blocked: private IPv6 ::"),
                (f"http://[::127.0.0.1]:{p}/", "blocked: private IPv6 ::127.0.0.1"),
                (f"http://127.0.0.2:{p}/", "blocked: private IP 127.0.0.2"),
                ("http://100.64.0.1/", "blocked: private IP 100.64.0.1"),
                ("http://169.254.169.254/latest/meta-data/", "blocked: private IP 169.254.169.254"),
                ("http://10.0.0.1/", "blocked: private IP 10.0.0.1"),
                ("http://10.255.255.254:8080/", "blocked: private IP 10.255.255.254"),
                ("http://172.16.0.1/", "blocked: private IP 172.16.0.1"),
                ("http://172.31.255.255/", "blocked: private IP 172.31.255.255"),
                ("http://192.168.0.1/", "blocked: private IP 192.168.0.1"),
                ("http://224.0.0.1/", "blocked: private IP 224.0.0.1"),
                ("http://255.255.255.255/", "blocked: private IP 255.255.255.255"),
                ("http://[fc00::1]/", "blocked: private IPv6 fc00::1"),
                ("http://[FD12:3456::1]/", "blocked: private IPv6 fd12:3456::1"),
                ("http://[fe80::1]/", "blocked: private IPv6 fe80::1"),
                ("http://[fe80::abcd:1]:8080/", "blocked: private IPv6 fe80::abcd:1"),
                ("http://[::ffff:10.0.0.1]/", "blocked: private IP 10.0.0.1"),
                (f"file:///etc/passwd", "blocked scheme: file"),
                (f"gopher://127.0.0.1:{p}/_GET", "blocked scheme: gopher"),
                (f"dict://127.0.0.1:{p}/", "blocked scheme: dict"),
                (f"ftp://127.0.0.1:{p}/", "blocked scheme: ftp"),
            ]
            for name in loopback_names_in_hosts_file():
                cases.append((f"http://{name}:{p}/", localhost))
            for url, error in cases:
                with self.subTest(url=url):
                    reply = curl("/external", method="POST", headers=JSON, body=json.dumps({"url": url}))
                    self.assertEqual((reply.status, reply.json()), (400, {"error": error}))
            # Names that do not resolve here at all: refused one way or the other, never fetched.
            for url in [f"http://localhost.:{p}/", f"http://127.0.0.1.nip.io:{p}/"]:
                with self.subTest(url=url):
                    reply = curl("/external", method="POST", headers=JSON, body=json.dumps({"url": url}))
                    self.assertIn(reply.status, (400, 500))
                    self.assertNotIn(b"secret", reply.body)
            self.assertEqual(v4.requests, [])
            if v6:
                self.assertEqual(v6.requests, [])
        finally:
            v4.close()
            if v6:
                v6.close()

    # -- request smuggling -------------------------------------------------------------------

    def test_smuggled_requests_never_run(self):
        marks = self.marks

        def post_head(*fields):
            return b"POST /cmd/get_current_time HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\n" + \
                b"".join(f + b"\r\n" for f in fields) + b"\r\n"

        def shape(tag):
            """A request whose framing is ambiguous, then a smuggled write of marker `tag`."""
            s = marks.write_request(tag)
            return {
                "cl-and-te": post_head(b"Content-Length: %d" % (5 + len(s)), b"Transfer-Encoding: chunked")
                + b"0\r\n\r\n" + s,
                "te-and-cl": post_head(b"Transfer-Encoding: chunked", b"Content-Length: 3") + b"0\r\n\r\n" + s,
                "two-lengths": post_head(b"Content-Length: 0", b"Content-Length: %d" % len(s)) + s,
                "length-list": post_head(b"Content-Length: 0, %d" % len(s)) + s,
                "length-signed": post_head(b"Content-Length: +0") + s,
                "length-space-before-colon": post_head(b"Content-Length : 0") + s,
                "te-chunked-then-identity": post_head(b"Transfer-Encoding: chunked, identity") + b"0\r\n\r\n" + s,
                "te-two-fields": post_head(b"Transfer-Encoding: chunked", b"Transfer-Encoding: identity")
                + b"0\r\n\r\n" + s,
                "te-identity": post_head(b"Transfer-Encoding: identity") + s,
                "te-xchunked": post_head(b"Transfer-Encoding: xchunked") + s,
                "te-gzip": post_head(b"Transfer-Encoding: gzip") + s,
                "te-space-before-colon": post_head(b"Transfer-Encoding : chunked", b"Content-Length: 0")
                + b"0\r\n\r\n" + s,
                "chunk-size-overflow": post_head(b"Transfer-Encoding: chunked")
                + b"FFFFFFFFFFFFFFFFFFFF1\r\nx\r\n0\r\n\r\n" + s,
                "head-too-long": post_head(b"X-Long: " + b"a" * 70_000, b"Content-Length: 0") + s,
                "nul-in-header": post_head(b"X-A: a\x00b", b"Content-Length: 0") + s,
                "bare-cr-in-header": post_head(b"X-A: a\rb", b"Content-Length: 0") + s,
            }[tag]

        tags = ["cl-and-te", "te-and-cl", "two-lengths", "length-list", "length-signed", "length-space-before-colon",
                "te-chunked-then-identity", "te-two-fields", "te-identity", "te-xchunked", "te-gzip",
                "te-space-before-colon", "chunk-size-overflow", "head-too-long", "nul-in-header",
                "bare-cr-in-header"]
        for tag in tags:
            with self.subTest(shape=tag):
                answers = responses(exchange(shape(tag)))
                # A 400 and the end of the connection; a bare close is acceptable too.
                self.assertLessEqual(len(answers), 1, answers)
                if answers:
                    self.assertEqual(answers[0][0], 400, answers)

        # Bodies that hold a request are only bodies.
        def in_length_body(inner):
            return post_head(b"Content-Length: %d" % len(inner), b"Connection: close") + inner

        def in_chunked_body(inner):
            return post_head(b"Transfer-Encoding: chunked", b"Connection: close") + \
                b"%x\r\n%s\r\n0\r\n\r\n" % (len(inner), inner)

        def in_get_body(inner):
            return b"GET /health HTTP/1.1\r\nHost: " + HOST.encode() + \
                b"\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % len(inner) + inner

        for wrap in [in_length_body, in_chunked_body, in_get_body]:
            with self.subTest(shape=wrap.__name__):
                answers = responses(exchange(wrap(marks.write_request(wrap.__name__))))
                self.assertEqual([a[0] for a in answers], [200])

        # An absolute-form target names its own host, which the host check then judges.
        absolute = responses(exchange(
            b"POST http://attacker.example/cmd/fs_write HTTP/1.1\r\nHost: " + HOST.encode() +
            b"\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s"
            % (len(marks.write_body("absolute-form")), marks.write_body("absolute-form").encode())))
        self.assertEqual([(a[0], a[2]) for a in absolute], [(403, b"")])
        own = responses(exchange(b"GET http://127.0.0.1:47711/health HTTP/1.1\r\nHost: attacker.example\r\n"
                                 b"Connection: close\r\n\r\n"))
        self.assertEqual([a[0] for a in own], [200])

        # Obsolete line folding continues the field above it: the folded text is no framing
        # header, so the chunk after the head is no body and the write after it never runs.
        folded = responses(exchange(post_head(b"X-A: a\r\n Transfer-Encoding: chunked", b"Content-Length: 0")
                                    + b"0\r\n\r\n" + marks.write_request("folded")))
        self.assertIn(folded[0][0], (200, 400))

        self.assertEqual(marks.written(), [])

        # The control: a second request that really is one runs, and leaves its marker.
        pipelined = responses(exchange(b"GET /health HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\n\r\n" +
                                       marks.write_request("pipelined")))
        self.assertEqual([a[0] for a in pipelined], [200, 200])
        self.assertEqual(marks.written(), ["pipelined"])
        os.remove(marks.path("pipelined"))

    # -- answers that end the connection -----------------------------------------------------

    def test_requests_hidden_in_unread_bodies_never_run(self):
        """An answer sent before its body was read ends the connection: the unread body, which
        here holds a complete request where a server would look for the next one, is never
        parsed, and the client still sending it gets its answer and a clean end."""
        marks = self.marks
        self.addCleanup(marks.clear)
        no_body = self.cmd("fs_write", "")
        self.assertEqual(no_body.status, 400, no_body)
        too_long = b"Failed to buffer the request body: length limit exceeded"
        foreign = ("Origin", "https://evil.example")
        text, json_type = ("Content-Type", "text/plain"), ("Content-Type", "application/json")
        outers = [
            # (target, fields, status, body or a check of it)
            ("/cmd/get_current_time", [foreign, text], 403, b""),
            ("/proxy", [foreign, json_type], 403, b""),
            ("/proxy", [json_type], 413, too_long),
            ("/proxy/stream", [json_type], 413, too_long),
            ("/external", [json_type], 413, too_long),
            # A command whose body is too long runs without one.
            ("/cmd/get_current_time", [text], 200, lambda body: "unix" in json.loads(body)),
            ("/cmd/fs_write", [json_type], 400, no_body.body),
        ]
        framings = ["length", "chunked", "chunked in 64 KiB pieces", "chunked, the size line reads as a request line"]
        tags = []
        for o, (target, fields, status, want) in enumerate(outers):
            for f, framing in enumerate(framings):
                kind = Marks.KINDS[(o + f) % len(Marks.KINDS)]
                tag = f"hidden-{o}-{f}"
                tags.append(tag)
                with self.subTest(target=target, fields=fields, framing=framing, smuggled=kind):
                    framing_fields, body = hidden_in_body(framing, marks.request(kind, tag))
                    sent = converse(request_bytes("POST", target, [("Host", HOST)] + fields + framing_fields, body))
                    self.assertEqual(
                        {"ran": marks.ran(tag), "answers": sent.statuses(), "ending": sent.ending,
                         "sent all": sent.sent_all},
                        {"ran": False, "answers": [status], "ending": "eof", "sent all": True}, sent)
                    answer = sent.answers()[0][2]
                    self.assertTrue(want(answer) if callable(want) else answer == want, answer[:300])
        time.sleep(0.3)  # a smuggled shell would have touched its marker by now
        self.assertEqual([tag for tag in tags if marks.ran(tag)], [])

        # The control: each smuggled request, sent as a request, runs and leaves its marker.
        for kind in Marks.KINDS:
            with self.subTest(control=kind):
                sent = converse(marks.request(kind, "control"))
                self.assertEqual((sent.statuses(), marks.ran("control")), ([200], True), sent)
                marks.forget("control")

    def test_answers_marked_close_end_the_connection(self):
        """After an answer that is not kept alive the bridge sends nothing more and reads no
        further request, whether or not the client ends its side; a kept-alive one carries on."""
        marks = self.marks
        self.addCleanup(marks.clear)
        host = b"Host: " + HOST.encode() + b"\r\n"
        def writing_http10(tag):
            body = marks.write_body(tag).encode()
            return (b"POST /cmd/fs_write HTTP/1.0\r\n" + host + b"Content-Type: application/json\r\n"
                    b"Content-Length: %d\r\n\r\n%s" % (len(body), body))

        heads = [
            # (description, the first request given the tag it may write, whether its answer ends
            # the connection)
            ("Connection: close", lambda _: b"GET /health HTTP/1.1\r\n" + host + b"Connection: close\r\n\r\n", True),
            ("Connection: Close on a POST", lambda _: b"POST /cmd/get_current_time HTTP/1.1\r\n" + host +
             b"Connection: Close\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}", True),
            ("HTTP/1.0", lambda _: b"GET /health HTTP/1.0\r\n" + host + b"\r\n", True),
            ("HTTP/1.0 POST that writes", writing_http10, True),
            ("HTTP/1.1 kept alive", lambda _: b"GET /health HTTP/1.1\r\n" + host + b"\r\n", False),
            ("HTTP/1.0 with Connection: keep-alive",
             lambda _: b"GET /health HTTP/1.0\r\n" + host + b"Connection: keep-alive\r\n\r\n", False),
        ]
        n = 0
        for description, head, closes in heads:
            for half_close in (True, False):
                n += 1
                kind = Marks.KINDS[n % len(Marks.KINDS)]
                tag, first = f"pipelined-{n}", f"first-{n}"
                with self.subTest(head=description, client_ends_its_side=half_close, pipelined=kind):
                    # The pipelined request itself asks for close, so a kept-alive control ends too.
                    sent = converse(head(first) + marks.request(kind, tag), half_close=half_close, timeout=5)
                    self.assertEqual(
                        {"pipelined ran": marks.ran(tag), "answers": sent.statuses(), "ending": sent.ending},
                        {"pipelined ran": not closes, "answers": [200] if closes else [200, 200], "ending": "eof"},
                        sent)
                    self.assertEqual(marks.ran(first), head is writing_http10)
                    if closes:
                        self.assertNotIn("keep-alive", ",".join(sent.answers()[0][1].get("connection", [])).lower())
                marks.forget(tag)
                marks.forget(first)

    def test_uploads_without_expect_always_get_their_answer(self):
        """A client that sends a whole 3 MB body before it reads (as browsers do, without
        `Expect: 100-continue`) gets the early answer and a clean end every time, not a reset."""
        body = b"a" * 3_000_000
        rounds = 25
        for path, content_type, status in [("/proxy", "application/json", 413),
                                           ("/cmd/get_current_time", "text/plain", 200)]:
            with self.subTest(path=path):
                request = request_bytes("POST", path, [("Host", HOST), ("Content-Type", content_type),
                                                       ("Content-Length", str(len(body)))], body)
                outcomes = Counter()
                for _ in range(rounds):
                    sent = converse(request, half_close=False)
                    outcomes[(tuple(sent.statuses()), sent.ending, "sent all" if sent.sent_all else "reset while sending")] += 1
                failed = sum(n for outcome, n in outcomes.items() if outcome != ((status,), "eof", "sent all"))
                if failed:
                    self.fail(f"{failed} of {rounds} uploads did not get their {status} and a clean end: {dict(outcomes)}")

    def test_bodies_cut_short_get_their_readers_answer(self):
        """A client that ends its side before the body's end: the forwarding routes answer that
        the body could not be read; a command runs as if no body came; nothing else runs."""
        marks = self.marks
        self.addCleanup(marks.clear)
        no_body = self.cmd("fs_write", "")
        self.assertEqual(no_body.status, 400, no_body)
        inner_tag = "inside-cut-body"
        inner = marks.request("fs_write", inner_tag)

        def cut(framing, body, promised):
            if framing == "length":
                return [("Content-Length", str(promised))], body
            return [("Transfer-Encoding", "chunked")], b"%x\r\n%s" % (promised, body)

        unreadable = b"Failed to buffer the request body: "
        cases = [
            # (target, content type, bytes sent, bytes promised, status, body or its beginning)
            ("/proxy", "application/json", b'{"url":"http://127.0.0.1:', 100, 400, unreadable),
            ("/proxy/stream", "application/json", b'{"url":"http://127.0.0.1:', 100, 400, unreadable),
            ("/external", "application/json", b'{"url":"http://', 100, 400, unreadable),
            # The cut body would have named a marker: the command runs without it and writes nothing.
            ("/cmd/fs_write", "application/json", marks.write_body("cut-short").encode()[:-20],
             len(marks.write_body("cut-short")), 400, no_body.body),
            ("/cmd/get_current_time", "application/json", b'{"a":', 50, 200, b'{"'),
            ("/cmd/get_current_time", "text/plain", inner, len(inner) + 100, 200, b'{"'),
        ]
        for target, content_type, body, promised, status, want in cases:
            for framing in ("length", "chunked"):
                with self.subTest(target=target, framing=framing, sent=len(body), promised=promised):
                    fields, payload = cut(framing, body, promised)
                    sent = converse(request_bytes("POST", target, [("Host", HOST), ("Content-Type", content_type)]
                                                  + fields, payload))
                    self.assertEqual((sent.statuses(), sent.ending), ([status], "eof"), sent)
                    _, headers, answer = sent.answers()[0]
                    self.assertTrue(answer.startswith(want), answer[:300])
                    if want is unreadable:
                        self.assertTrue(headers["content-type"][0].startswith("text/plain"), headers)
                    elif target.startswith("/cmd/"):
                        self.assertEqual(headers["content-type"], ["application/json"])
        self.assertFalse(marks.ran("cut-short"))
        self.assertFalse(marks.ran(inner_tag))

    # -- fields no browser sends -------------------------------------------------------------

    def test_fields_no_browser_sends_are_refused(self):
        """A second Origin, a second Host beside an absolute-form target, and an HTTP/2 `host`
        that names another authority than `:authority`: refused with 403 before anything runs."""
        marks = self.marks
        self.addCleanup(marks.clear)
        own = "http://127.0.0.1:47711"
        tags = []
        for origins in [[WEB_APP, "https://evil.example"], [WEB_APP, own], [WEB_APP, WEB_APP],
                        ["https://evil.example", WEB_APP]]:
            for method in ("POST", "OPTIONS"):
                with self.subTest(origins=origins, method=method):
                    tag = f"origins-{len(tags)}"
                    tags.append(tag)
                    fields = [("Host", HOST)] + [("Origin", origin) for origin in origins]
                    if method == "POST":
                        body = marks.write_body(tag)
                        fields += [("Content-Type", "application/json"), ("Content-Length", str(len(body)))]
                    else:
                        body = ""
                        fields += [("Access-Control-Request-Method", "POST")]
                    sent = converse(request_bytes(method, "/cmd/fs_write", fields + [("Connection", "close")], body))
                    self.assertEqual([(status, answer) for status, _, answer in sent.answers()], [(403, b"")])
                    self.assertNotIn("access-control-allow-origin", sent.answers()[0][1])
                    self.assertFalse(marks.ran(tag))

        def absolute_form(hosts, tag):
            body = marks.write_body(tag)
            return request_bytes("POST", f"http://{HOST}/cmd/fs_write",
                                 [("Host", h) for h in hosts] + [("Content-Type", "application/json"),
                                                                 ("Connection", "close"),
                                                                 ("Content-Length", str(len(body)))], body)

        for hosts in [[HOST, "evil.example"], ["evil.example", HOST], [HOST, HOST]]:
            with self.subTest(absolute_form_hosts=hosts):
                tag = f"absolute-{len(tags)}"
                tags.append(tag)
                sent = converse(absolute_form(hosts, tag))
                self.assertEqual([(status, answer) for status, _, answer in sent.answers()], [(403, b"")])
                self.assertFalse(marks.ran(tag))
        # The control: with one Host, the target's authority is the one judged, and it runs.
        sent = converse(absolute_form(["evil.example"], "absolute-one-host"))
        self.assertEqual((sent.statuses(), marks.ran("absolute-one-host")), ([200], True), sent)
        marks.forget("absolute-one-host")

        # HTTP/2: nghttp sends `:authority` from the URL and the `host` field as given.
        for host, status in [("evil.example", 403), ("evil.example:47711", 403), ("localhost:47711", 403),
                             (HOST, 200)]:
            with self.subTest(h2_host=host):
                tag = "h2-host-" + host.replace(":", "-")
                self.assertEqual(h2_status("/cmd/fs_write", {"host": host, "content-type": "application/json"},
                                           marks.write_body(tag), self.bridge.home), status)
                self.assertEqual(marks.ran(tag), status == 200)
                marks.forget(tag)
        self.assertEqual(h2_status("/health", {"host": "evil.example"}), 403)
        self.assertEqual(h2_status("/health", {"host": HOST}), 200)

    # -- NUL characters ----------------------------------------------------------------------

    def test_nul_characters_are_refused_and_nothing_is_created(self):
        home = self.bridge.home
        nul = "\u0000"
        comfy = os.path.join(home, "comfy-nul")
        cases = [
            ("fs_write", {"path": f"{home}/nul-file{nul}.txt", "content": "x"}, "path"),
            ("fs_write", {"path": "nul-rel.txt", "content": "x", "workingDirectory": f"{home}{nul}/x"},
             "workingDirectory"),
            ("fs_read", {"path": f"/etc/passwd{nul}.txt"}, "path"),
            ("fs_list", {"path": f"{home}{nul}/etc"}, "path"),
            ("fs_list", {"path": home, "pattern": f"*{nul}"}, "pattern"),
            ("fs_info", {"path": f"{home}/x{nul}"}, "path"),
            ("fs_search", {"path": f"{home}{nul}", "pattern": "x"}, "path"),
            ("shell_execute", {"command": f"touch {home}/nul-shell{nul}; true"}, "command"),
            ("shell_execute", {"command": "touch nul-cwd", "cwd": f"{home}{nul}/sub"}, "cwd"),
            ("shell_execute", {"command": "touch nul-shell-arg", "shell": f"/bin/sh{nul}x"}, "shell"),
            ("execute_code", {"command": f"touch {home}/nul-code{nul}"}, "command"),
            ("shell_task_start", {"command": f"touch {home}/nul-task{nul}"}, "command"),
            ("shell_task_start", {"command": "touch nul-task-cwd", "cwd": f"{home}{nul}"}, "cwd"),
            ("repo_map", {"workingDirectory": f"{home}{nul}"}, "workingDirectory"),
            ("set_comfyui_path", {"path": f"{comfy}{nul}"}, "path"),
            ("install_custom_node", {"repo": f"https://host.test/x{nul}"}, "repo"),
        ]
        os.makedirs(comfy)
        open(os.path.join(comfy, "main.py"), "w").close()
        before = sorted(os.listdir(home))
        config_before = config_of(self.bridge)
        for name, body, field in cases:
            with self.subTest(command=name, field=field):
                reply = self.cmd(name, body)
                self.assertEqual((reply.status, reply.json()),
                                 (400, {"error": f"{field} must not contain NUL characters"}))
        time.sleep(0.2)  # a started task would have touched its file by now
        self.assertEqual(sorted(os.listdir(home)), before)
        self.assertEqual(config_of(self.bridge), config_before)
        self.assertFalse(os.path.exists(self.git_log))
        # A NUL in file content is only content.
        written = self.cmd("fs_write", {"path": self.marks.path("nul-content"), "content": f"a{nul}b"})
        self.assertEqual(written.status, 200, written)
        with open(self.marks.path("nul-content"), "rb") as f:
            self.assertEqual(f.read(), b"a\x00b")
        os.remove(self.marks.path("nul-content"))

    # -- git addresses that look like options ------------------------------------------------

    def test_git_address_beginning_with_a_dash_never_reaches_git(self):
        comfy = os.path.join(self.bridge.home, "ComfyUI")
        os.makedirs(comfy, exist_ok=True)
        open(os.path.join(comfy, "main.py"), "w").close()
        self.assertEqual(self.cmd("set_comfyui_path", {"path": comfy}).status, 200)
        try:
            for repo in [f"--upload-pack=touch {self.bridge.home}/pwned", "-u", "--config=core.sshCommand=touch x",
                         "-c", "-", "--template=/tmp"]:
                with self.subTest(repo=repo):
                    reply = self.cmd("install_custom_node", {"repo": repo})
                    self.assertEqual((reply.status, reply.json()), (400, {"error": 'repo must not begin with "-"'}))
            self.assertFalse(os.path.exists(self.git_log))
            self.assertFalse(os.path.exists(os.path.join(self.bridge.home, "pwned")))

            # The control: an ordinary address reaches this same git, after "--".
            reply = self.cmd("install_custom_node", {"repo": "https://host.test/org/Node.git"})
            self.assertEqual((reply.status, reply.json()), (200, {"ok": True}))
            with open(self.git_log) as f:
                self.assertEqual(f.read().splitlines(), ["clone --depth 1 -- https://host.test/org/Node.git"])
        finally:
            if os.path.exists(self.git_log):
                os.remove(self.git_log)


# ---------------------------------------------------------------------------------------------

def hs256(secret: bytes, claims) -> str:
    head = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    body = b64url(json.dumps(claims).encode())
    signature = hmac.new(secret, f"{head}.{body}".encode(), hashlib.sha256).digest()
    return f"{head}.{body}.{b64url(signature)}"


def unsigned(claims, alg="none") -> str:
    head = b64url(json.dumps({"alg": alg, "typ": "JWT"}).encode())
    return f"{head}.{b64url(json.dumps(claims).encode())}."


class TokenAttackTest(unittest.TestCase):
    """Required tokens, checked against the fake cloud's key."""

    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud()
        cls.backend = FakeBackend()
        cls.bridge = Bridge(env={"TAVRA_REQUIRE_AUTH": "1", "TAVRA_CLOUD_URL": cls.cloud.url})
        cls.marks = Marks(cls.bridge.home)

    @classmethod
    def tearDownClass(cls):
        cls.bridge.cleanup()
        cls.backend.close()
        cls.cloud.close()

    def claims(self, **overrides):
        claims = {"sub": "user-1", "aud": "br_e2e", "iss": ISSUER, "exp": int(time.time()) + 600,
                  "scopes": ["bridge"]}
        claims.update(overrides)
        return {k: v for k, v in claims.items() if v is not None}

    def test_forged_and_misused_tokens_are_refused_and_nothing_runs(self):
        key = self.cloud.key
        other = SigningKey()
        good = key.token(self.claims())
        head, body, signature = good.split(".")
        now = int(time.time())
        with open(os.path.join(key.folder, "key.pem"), "rb") as f:
            private_pem = f.read()
        public_pem = ("-----BEGIN PUBLIC KEY-----\n" +
                      base64.b64encode(bytes.fromhex("302a300506032b6570032100") + key.public_raw).decode() +
                      "\n-----END PUBLIC KEY-----\n")
        tampered_claims = b64url(json.dumps(self.claims(sub="admin")).encode())
        embedded_key = {"alg": "EdDSA", "typ": "JWT",
                        "jwk": {"kty": "OKP", "crv": "Ed25519", "x": other.jwk_x()}}
        authorizations = {
            "no header": None,
            "empty": "",
            "token without scheme": good,
            "lower-case scheme": "bearer " + good,
            "upper-case scheme": "BEARER " + good,
            "two spaces": "Bearer  " + good,
            "no space": "Bearer" + good,
            "other scheme": "Basic " + base64.b64encode(b"user:pass").decode(),
            "alg none": "Bearer " + unsigned(self.claims()),
            "alg None": "Bearer " + unsigned(self.claims(), alg="None"),
            "alg none with signature": "Bearer " + unsigned(self.claims()) + signature,
            "HS256 keyed with the raw public key": "Bearer " + hs256(key.public_raw, self.claims()),
            "HS256 keyed with the public key PEM": "Bearer " + hs256(public_pem.encode(), self.claims()),
            "HS256 keyed with the JWK x": "Bearer " + hs256(key.jwk_x().encode(), self.claims()),
            "HS256 keyed with the private key PEM": "Bearer " + hs256(private_pem, self.claims()),
            "stripped signature": f"Bearer {head}.{body}.",
            "two parts": f"Bearer {head}.{body}",
            "four parts": f"Bearer {good}.{signature}",
            "signature of another key": "Bearer " + other.token(self.claims()),
            "another key named in the header": "Bearer " + other.token(self.claims(), header=embedded_key),
            "claims changed after signing": f"Bearer {head}.{tampered_claims}.{signature}",
            "another audience": "Bearer " + key.token(self.claims(aud="br_other")),
            "audience list": "Bearer " + key.token(self.claims(aud=["br_e2e"])),
            "another issuer": "Bearer " + key.token(self.claims(iss="evil.example")),
            "issuer as a URL": "Bearer " + key.token(self.claims(iss=WEB_APP)),
            "expired": "Bearer " + key.token(self.claims(exp=now - 120)),
            "no expiry": "Bearer " + key.token(self.claims(exp=None)),
            "expiry as text": "Bearer " + key.token(self.claims(exp=str(now + 600))),
            "not yet valid": "Bearer " + key.token(self.claims(nbf=now + 3600)),
            "no subject": "Bearer " + key.token(self.claims(sub=None)),
            "very long": "Bearer " + head + "." + "A" * 60_000 + "." + signature,
            "garbage base64": "Bearer !!!.@@@.###",
            "padded base64": f"Bearer {head}==.{body}.{signature}",
            "standard base64 alphabet": "Bearer " + good.replace("-", "+").replace("_", "/") + "+/",
            "control character": "Bearer " + good[:10] + "\x7f" + good[10:],
        }
        target = self.backend.url + "/echo"
        for name, value in authorizations.items():
            headers = {} if value is None else {"Authorization": value}
            tag = "token-" + name.replace(" ", "-")
            routes = [
                ("/cmd/fs_write", self.marks.write_body(tag)),
                ("/cmd/set_onboarding_done", "{}"),
                ("/proxy", json.dumps({"url": target})),
                ("/proxy/stream", json.dumps({"url": target})),
                ("/external", json.dumps({"url": target})),
            ]
            for path, body in routes:
                with self.subTest(token=name, path=path):
                    if value is not None and "\x7f" in value:
                        # Not a valid field value at all: the request parser refuses it first.
                        sent = raw("POST", path, [("Host", HOST), ("Authorization", value),
                                                  ("Content-Type", "application/json")], body)
                        self.assertEqual((sent[0], sent[2]), (400, b""))
                        continue
                    reply = curl(path, method="POST", headers={**JSON, **headers}, body=body)
                    self.assertEqual((reply.status, reply.body), (401, b""))
        self.assertEqual(self.marks.written(), [])
        self.assertIsNot(config_of(self.bridge).get("onboarding_done"), True)
        self.assertEqual(self.backend.requests, [])

        # The control: the cloud's own token for this bridge runs the same command.
        reply = curl("/cmd/fs_write", method="POST", headers={**JSON, "Authorization": "Bearer " + good},
                     body=self.marks.write_body("token-good"))
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(self.marks.written(), ["token-good"])
        # A token just inside the leeway, with nbf just inside it too, still passes (the clock read
        # again: the cases above may take a minute on a loaded machine).
        now = int(time.time())
        edge = key.token(self.claims(exp=now - 30, nbf=now + 30))
        self.assertEqual(curl("/cmd/get_current_time", method="POST",
                              headers={"Authorization": "Bearer " + edge}).status, 200)


if __name__ == "__main__":
    unittest.main()
