"""A forward ends with its client: /proxy, /proxy/stream and /external let go of their upstream
transfer within moments of the client going away, over HTTP/1.1 (the socket closed, or only its
sending side) and over HTTP/2 (the stream reset with CANCEL, or the connection closed); and
every descriptor the forwards took is given back.

The upstream is a local stand-in that stops: it never answers, or it answers a head and a first
piece of body and then nothing more. Left to their time limits, the forwards would hold their
upstream connections for a minute (/external), five (/proxy) or two hours (/proxy/stream).

/external refuses every address that is not globally routable. The test runs in a network
namespace of its own (isolated.sh), where it adds a global address to `lo` and the stand-in
listens on it: the bridge's traffic to that address never leaves the namespace."""

import json
import os
import socket
import struct
import subprocess
import time
import unittest

import h2_frames
from bridge_process import Bridge, curl
from load_tools import fd_count, raise_nofile, wait_until, warm_up
from stalling_upstream import FIRST_PIECE, StallingUpstream

JSON = {"Content-Type": "application/json"}
# Clients of each kind in each case (the two kinds of each protocol make 50 requests of it).
CLIENTS = 25
# How long after its client went a forward may still hold its upstream connection.
CLOSE_WITHIN = 5
# Descriptors the bridge may hold above its count before the forwards (a timer, a cached
# lookup): far fewer than one per forward.
FD_SLACK = 8
# An address that is globally routable, added to `lo` in the test's own network namespace.
GLOBAL_ADDRESS = "1.2.3.4"

# "pipeline, half-close": a next request sent before the end, so that bytes wait unread ahead of it.
DEPARTURES = [("http/1.1", "close"), ("http/1.1", "half-close"), ("http/1.1", "pipeline, half-close"),
              ("http/2", "reset"), ("http/2", "close")]


def private_namespace_problem():
    """Why the global address cannot be added here; None when it can: this process has a network
    namespace of its own (not its parent's) with no interface but lo up, and may configure it."""
    try:
        own = os.stat("/proc/self/ns/net").st_ino
        parents = os.stat(f"/proc/{os.getppid()}/ns/net").st_ino
    except OSError as error:
        return f"cannot tell whether this test has a network namespace of its own: {error}"
    up = subprocess.run(["ip", "-o", "link", "show", "up"], capture_output=True, text=True)
    interfaces = {line.split(":")[1].strip().split("@")[0] for line in up.stdout.splitlines() if ":" in line}
    if own == parents or up.returncode != 0 or interfaces - {"lo"}:
        return ("the test does not run in a network namespace of its own (run it through "
                f"isolated.sh, as root), so it may not add an address to lo (interfaces up: {sorted(interfaces)})")
    done = subprocess.run(["ip", "addr", "add", f"{GLOBAL_ADDRESS}/32", "dev", "lo"],
                          capture_output=True, text=True)
    if done.returncode != 0 and "File exists" not in done.stderr:
        return f"cannot add {GLOBAL_ADDRESS} to lo: {done.stderr.strip()}"
    return None


def h1_request(route, body):
    data = json.dumps(body).encode()
    return (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1:47711\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n%s" % (route.encode(), len(data), data))


def rst_stream(stream, code=h2_frames.CANCEL):
    return h2_frames.frame(h2_frames.RST_STREAM, 0, stream, struct.pack(">I", code))


class Http1Clients:
    """One connection per request."""

    def __init__(self, route, urls):
        self.socks = []
        for url in urls:
            s = socket.create_connection(("127.0.0.1", 47711), timeout=10)
            s.sendall(h1_request(route, {"url": url}))
            self.socks.append(s)

    def wait_streaming(self, deadline):
        """Until every client has the answer's head and its first piece of body."""
        for s in self.socks:
            got = b""
            while FIRST_PIECE not in got.partition(b"\r\n\r\n")[2]:
                s.settimeout(max(0.01, deadline - time.monotonic()))
                piece = s.recv(65536)
                if not piece:
                    raise AssertionError(f"the bridge ended the answer early: {got!r}")
                got += piece
            if not got.startswith(b"HTTP/1.1 200 "):
                raise AssertionError(f"not streaming: {got[:300]!r}")

    def leave(self, how):
        for s in self.socks:
            if how == "close":
                s.close()
                continue
            if how.startswith("pipeline"):
                s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:47711\r\n\r\n")
            if how.endswith("half-close"):
                # Only the sending side ends; the socket stays open to read an answer.
                s.shutdown(socket.SHUT_WR)

    def close(self):
        for s in self.socks:
            s.close()


class Http2Clients:
    """One connection, one stream per request."""

    def __init__(self, route, urls):
        self.peer = h2_frames.Peer()
        self.ids = [1 + 2 * i for i in range(len(urls))]
        fields = h2_frames.request_fields("POST", route, [("content-type", "application/json")])
        self.peer.send(*(h2_frames.headers(stream, fields) +
                         h2_frames.data(stream, json.dumps({"url": url}).encode(), end_stream=True)
                         for stream, url in zip(self.ids, urls)))

    def wait_streaming(self, deadline):
        heads, bodies = set(), {stream: b"" for stream in self.ids}
        while len(heads) < len(self.ids) or not all(FIRST_PIECE in body for body in bodies.values()):
            got = self.peer.next_frame(max(0.01, deadline - time.monotonic()))
            if got is None:
                raise AssertionError("the bridge closed the connection")
            kind, flags, stream, payload = got
            if kind == h2_frames.HEADERS and stream in bodies:
                self.assert_status(payload, stream)
                heads.add(stream)
            elif kind == h2_frames.DATA and stream in bodies:
                bodies[stream] += payload
            elif kind == h2_frames.RST_STREAM and stream in bodies:
                raise AssertionError(f"the bridge reset stream {stream}")

    @staticmethod
    def assert_status(block, stream):
        status = h2_frames.status_of(block)
        if status != 200:
            raise AssertionError(f"stream {stream} answered {status}")

    def leave(self, how):
        if how == "close":
            self.peer.close()
        else:
            # The connection stays open: the resets alone must end the forwards.
            self.peer.send(*(rst_stream(stream) for stream in self.ids))

    def close(self):
        self.peer.close()


class ClientGoneCase(unittest.TestCase):
    """A fresh bridge and stand-in for each test; `global_address`: the stand-in listens on
    GLOBAL_ADDRESS too."""

    global_address = False

    def setUp(self):
        raise_nofile(4096)
        self.addresses = ["127.0.0.1"]
        if self.global_address:
            problem = private_namespace_problem()
            if problem:
                self.skipTest(problem)
            self.addCleanup(subprocess.run, ["ip", "addr", "del", f"{GLOBAL_ADDRESS}/32", "dev", "lo"],
                            capture_output=True)
            self.addresses.append(GLOBAL_ADDRESS)
        self.upstream = StallingUpstream(self.addresses)
        self.bridge = Bridge()
        self.clients = []

    def tearDown(self):
        for clients in self.clients:
            clients.close()
        self.bridge.cleanup()
        self.upstream.close()

    def warm(self, routes):
        """Each route once to a whole answer: the bridge has loaded libcurl and made the
        descriptors it keeps before its count is taken."""
        warm_up()
        for route, address in routes:
            reply = curl(route, method="POST", headers=JSON,
                         body=json.dumps({"url": self.upstream.url(address) + "/answer"}))
            self.assertEqual((reply.status, reply.body), (200, b"ok"), f"{route} to {address}: {reply}")
        # Every warm-up connection to the upstream has ended (the upstream closes each).
        self.assertTrue(wait_until(lambda: self.upstream.open_count() == 0, 10))
        return fd_count(self.bridge.process.pid)

    def run_cases(self, cases):
        """Each case: (route, address, upstream path, whether the answer has begun to stream
        when the clients leave); every case runs with every departure, all at once. Then every
        forward's upstream connection must have been closed by the bridge, and the bridge's
        descriptors given back."""
        pid = self.bridge.process.pid
        baseline_fds = self.warm(sorted({(route, address) for route, address, _, _ in cases}))
        groups = []
        for number, (case, (protocol, how)) in enumerate((c, d) for c in cases for d in DEPARTURES):
            route, address, path, streaming = case
            marker = f"case=g{number}&"
            urls = [f"{self.upstream.url(address)}{path}{'&' if '?' in path else '?'}{marker}n={i}"
                    for i in range(CLIENTS)]
            clients = (Http1Clients if protocol == "http/1.1" else Http2Clients)(route, urls)
            self.clients.append(clients)
            groups.append((f"{route} → {path} over {protocol}, client {how}", marker, clients, how, streaming))

        # Every request has reached the upstream (and those that stream have begun to) before
        # any client goes.
        everyone_there = wait_until(lambda: all(len(self.upstream.matching(marker)) == CLIENTS
                                                for _, marker, _, _, _ in groups), 20)
        self.assertTrue(everyone_there, [(name, len(self.upstream.matching(marker)))
                                         for name, marker, _, _, _ in groups])
        deadline = time.monotonic() + 20
        for name, _, clients, _, streaming in groups:
            if streaming:
                with self.subTest("streaming began", case=name):
                    clients.wait_streaming(deadline)
        open_before = self.upstream.open_count()
        self.assertGreaterEqual(open_before, CLIENTS * len(groups))

        left_at = time.monotonic()
        for _, _, clients, how, _ in groups:
            clients.leave(how)
        wait_until(lambda: self.upstream.open_count() == 0, CLOSE_WITHIN)
        for name, marker, _, _, _ in groups:
            with self.subTest(case=name):
                connections = self.upstream.matching(marker)
                held = [c for c in connections if c.closed_at is None or c.closed_at - left_at > CLOSE_WITHIN]
                self.assertEqual(len(held), 0,
                                 f"{len(held)} of {len(connections)} upstream connections still open "
                                 f"{CLOSE_WITHIN} s after their clients left")

        # The half-closed sockets and the connections whose streams were reset go too; what the
        # forwards took comes back.
        for clients in self.clients:
            clients.close()
        settled = wait_until(lambda: fd_count(pid) <= baseline_fds + FD_SLACK, CLOSE_WITHIN)
        self.assertTrue(settled, f"the bridge holds {fd_count(pid)} descriptors, {baseline_fds} before "
                                 f"{open_before} forwards whose clients left")
        self.assertEqual(curl("/health").status, 200)


class ProxyClientGoneTest(ClientGoneCase):
    def test_proxy_forwards_end_with_their_client(self):
        # Before the answer (no byte of it from the upstream, or its head but not the whole body
        # that /proxy waits for) and, for /proxy/stream, while the answer streams.
        self.run_cases([
            ("/proxy", "127.0.0.1", "/silent", False),
            ("/proxy", "127.0.0.1", "/head?framing=length", False),
            ("/proxy/stream", "127.0.0.1", "/silent", False),
            ("/proxy/stream", "127.0.0.1", "/head?framing=chunked", True),
            ("/proxy/stream", "127.0.0.1", "/head?framing=length", True),
        ])


class ExternalClientGoneTest(ClientGoneCase):
    global_address = True

    def test_external_fetches_end_with_their_client(self):
        self.run_cases([
            ("/external", GLOBAL_ADDRESS, "/silent", False),
            ("/external", GLOBAL_ADDRESS, "/head?framing=chunked", False),
        ])


if __name__ == "__main__":
    unittest.main()
