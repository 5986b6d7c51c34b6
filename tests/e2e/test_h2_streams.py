"""Streamed HTTP/2 answers that the client does not read: what one connection holds of them,
across all its streams, is bounded (as its request bodies are), and an upstream with more to
send than the client's windows take is paused instead of read into memory. When the client
opens its windows at last, every stream still delivers its whole body, byte for byte."""

import hashlib
import selectors
import socket
import time
import unittest

import h2_frames
from bridge_process import Bridge, curl, sanitizer_environment
from load_tools import raise_nofile, rss_kib, wait_until, warm_up
from load_upstream import stream_digest
from skips import build_skip
from stalling_upstream import StallingUpstream

CONNECTIONS = 5
STREAMS = 100  # per connection: the bridge's limit on concurrent streams
STREAM_SIZE = 2 * 1024 * 1024  # what each stream's upstream has to send
KIB = 1024

# The most the bridge's resident size may grow while the 500 answers wait for windows that
# never open (KiB), and the most it may read from their upstreams meanwhile (bytes: what the
# upstreams sent less what the kernel still holds on the way). The upstreams have 1,000 MiB to
# send. Measured here: with a bound per stream alone the bridge grew by 310-370 MiB and read
# 240-290 MiB of it; with the bound per connection, 112-152 MiB and 55-87 MiB (a paused upstream
# transfer still keeps the piece it received last). The limits sit between the two.
HELD_GROWTH_LIMIT_KIB = 224 * 1024
HELD_TAKEN_LIMIT = 160 * 1024 * 1024


class FrameReader:
    """The frames of one raw HTTP/2 connection, read as they come, cheaply enough for hundreds
    of megabytes."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = bytearray()
        self.ended = False

    def read_available(self):
        """Whole frames from what the socket has now: [(type, flags, stream, payload)]."""
        try:
            piece = self.sock.recv(1 << 20)
        except BlockingIOError:
            piece = None
        except (ConnectionResetError, BrokenPipeError):
            piece = b""
        if piece == b"":
            self.ended = True
        elif piece:
            self.buffer += piece
        frames, at, buffer = [], 0, self.buffer
        while len(buffer) - at >= 9:
            length = int.from_bytes(buffer[at:at + 3], "big")
            if len(buffer) - at < 9 + length:
                break
            kind, flags = buffer[at + 3], buffer[at + 4]
            stream = int.from_bytes(buffer[at + 5:at + 9], "big") & 0x7FFFFFFF
            frames.append((kind, flags, stream, bytes(buffer[at + 9:at + 9 + length])))
            at += 9 + length
        del buffer[:at]
        return frames


def queued_on_the_way(port):
    """Bytes that the kernel holds between the stand-in upstream listening on `port` and the
    bridge: in the upstream's send queues and in the bridge's receive queues (/proc/net/tcp,
    this network namespace's sockets)."""
    queued = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, remote, state = fields[1], fields[2], fields[3]
            tx, rx = (int(v, 16) for v in fields[4].split(":"))
            if state != "01":  # established
                continue
            if int(local.split(":")[1], 16) == port:
                queued += tx
            elif int(remote.split(":")[1], 16) == port:
                queued += rx
    return queued


class Answer:
    def __init__(self, seed):
        self.seed = seed
        self.status = None
        self.received = 0
        self.digest = hashlib.sha256()
        self.ended = False
        self.reset = None


class UnreadStreamsTest(unittest.TestCase):
    def setUp(self):
        raise_nofile(CONNECTIONS * STREAMS * 4 + 256)
        self.upstream = StallingUpstream()
        self.bridge = Bridge()
        self.socks = []

    def tearDown(self):
        for sock in self.socks:
            sock.close()
        self.bridge.cleanup()
        self.upstream.close()

    def open_connection(self, number):
        sock = socket.create_connection(("127.0.0.1", 47711), timeout=10)
        self.socks.append(sock)
        answers = {}
        requests = [h2_frames.opening(initial_window_size=0)]
        fields = h2_frames.request_fields("POST", "/proxy/stream", [("content-type", "application/json")])
        for i in range(STREAMS):
            stream, seed = 1 + 2 * i, f"c{number}s{i}"
            answers[stream] = Answer(seed)
            body = '{"url": "%s/stream?seed=%s&size=%d"}' % (self.upstream.url(), seed, STREAM_SIZE)
            requests += [h2_frames.headers(stream, fields), h2_frames.data(stream, body.encode(), end_stream=True)]
        sock.sendall(b"".join(requests))
        sock.setblocking(False)
        return FrameReader(sock), answers

    def pump(self, connections, until, timeout):
        """Reads every connection's frames into its answers until `until()` holds or time runs
        out; whether it held."""
        selector = selectors.DefaultSelector()
        for reader, answers in connections:
            selector.register(reader.sock, selectors.EVENT_READ, (reader, answers))
        deadline = time.monotonic() + timeout
        try:
            while not until():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                for key, _ in selector.select(min(left, 0.2)):
                    reader, answers = key.data
                    for kind, flags, stream, payload in reader.read_available():
                        answer = answers.get(stream)
                        if answer is None:
                            continue
                        if kind == h2_frames.HEADERS:
                            answer.status = h2_frames.status_of(payload)
                        elif kind == h2_frames.DATA:
                            answer.received += len(payload)
                            answer.digest.update(payload)
                        elif kind == h2_frames.RST_STREAM:
                            answer.reset = int.from_bytes(payload, "big")
                        if kind in (h2_frames.HEADERS, h2_frames.DATA) and flags & h2_frames.END_STREAM:
                            answer.ended = True
                    if reader.ended:
                        selector.unregister(reader.sock)
            return True
        finally:
            selector.close()

    def sent(self):
        return sum(c.sent for c in self.upstream.matching("/stream?"))

    def test_unread_answers_are_bounded_per_connection_and_complete_once_read(self):
        pid = self.bridge.process.pid
        warm_up()
        warm = curl("/proxy/stream", method="POST", headers={"Content-Type": "application/json"},
                    body='{"url": "%s/answer"}' % self.upstream.url())
        self.assertEqual((warm.status, warm.body), (200, b"ok"))
        baseline_rss = rss_kib(pid)

        connections = [self.open_connection(n) for n in range(CONNECTIONS)]
        every = [answer for _, answers in connections for answer in answers.values()]
        # Each answer's head goes out (it needs no window); its body cannot.
        heads = self.pump(connections, lambda: all(a.status is not None for a in every), 30)
        self.assertTrue(heads, f"{sum(a.status is None for a in every)} streams without a head")
        self.assertEqual({a.status for a in every}, {200})

        # The upstreams send until what holds their bytes is full, then stand still.
        total = len(every)
        self.assertTrue(wait_until(lambda: len(self.upstream.matching("/stream?")) == total, 20))
        last, still, deadline = -1, 0, time.monotonic() + 30
        while still < 10 and time.monotonic() < deadline:
            self.pump(connections, lambda: False, 0.1)
            now = self.sent()
            still = still + 1 if now == last else 0
            last = now
        held_rss = rss_kib(pid)
        growth = held_rss - baseline_rss
        wanted = total * STREAM_SIZE
        # What the upstreams sent and the kernel still holds on the way, the bridge has not read.
        taken = last - queued_on_the_way(self.upstream.ports["127.0.0.1"])
        print(f"[h2 streams] {total} unread streams: rss {baseline_rss} -> {held_rss} KiB (+{growth} KiB, "
              f"{growth * KIB // total} bytes a stream); the upstreams sent {last} of {wanted} bytes, "
              f"the bridge read {taken}", flush=True)
        self.assertEqual(sum(a.received for a in every), 0, "DATA sent into a closed window")
        with self.subTest("upstreams held back"):
            self.assertLess(taken, HELD_TAKEN_LIMIT,
                            f"the bridge read {taken} of {wanted} bytes that its client could not take")
        with self.subTest("memory while the answers wait"):
            if sanitizer_environment():
                self.skipTest(build_skip("the sanitizer's shadow memory and quarantine multiply the resident size"))
            self.assertLess(growth, HELD_GROWTH_LIMIT_KIB,
                            f"the bridge grew by {growth} KiB for {total} unread streams")

        # The windows open: the connections' at once, each stream's by exactly its body. The
        # end of a stream is then a DATA frame without payload, which no window holds back.
        for (reader, answers) in connections:
            reader.sock.setblocking(True)
            reader.sock.sendall(h2_frames.window_update(0, (1 << 31) - 1 - 65535) +
                                b"".join(h2_frames.window_update(stream, STREAM_SIZE) for stream in answers))
            reader.sock.setblocking(False)
        # About a second here; a stream left waiting would end only when the bridge's idle limit
        # resets it, a minute later.
        self.pump(connections, lambda: all(a.ended or a.reset is not None for a in every), 30)
        wrong = [(a.seed, a.received, a.reset) for a in every
                 if (a.received, a.digest.hexdigest()) != (STREAM_SIZE, stream_digest(a.seed, STREAM_SIZE))]
        self.assertEqual(wrong, [], "streams whose body is not the upstream's, whole: (seed, bytes, reset code)")
        unended = [(a.seed, a.reset) for a in every if not a.ended]
        self.assertEqual(unended, [], "streams with their whole body that did not end: (seed, reset code)")
        self.assertEqual(self.sent(), wanted)


if __name__ == "__main__":
    unittest.main()
