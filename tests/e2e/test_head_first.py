"""Every request is judged on its head before any of its body is read, over the real port.

A request that its head refuses (an unknown path, another method, a foreign Host or Origin, a
path that is not UTF-8) or answers (a preflight) gets that answer at once: no `100 Continue`, no
wait for the 2 MB it announced and never sends. Over HTTP/1.1 that answer is the connection's
last and the connection ends after it; the bytes that follow the head are never parsed, not even
when they read as a request. Over HTTP/2 the stream is answered and reset with NO_ERROR, and the
connection goes on serving other streams.

A body sent to a route that takes none (the GET routes) is not kept: the answer comes from the
head. Over HTTP/1.1 the connection then ends, whether the body was announced by a length or
chunked; over HTTP/2 the stream is reset and the DATA the client had already sent is dropped with
its window opened again, so a client that keeps doing so never stalls its connection.

The answers that the connection layer gives itself to framing it cannot read (two lengths, a
malformed chunk, a garbage request line, a head past 64 KiB) carry a Date like every other answer.

Each exchange is given 10 s, far below the 120 s a body may take to arrive: an answer that waits
for the body shows as no answer at all."""

import concurrent.futures
import email.utils
import socket
import time
import unittest

import h2_frames
from bridge_process import BridgeTest

HOST = "127.0.0.1:47711"
ANNOUNCED = 2_000_000  # within the 2 MiB body limit: a server that waits for it waits 120 s
WAIT = 10
DATE = (r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        r"\d{4} \d\d:\d\d:\d\d GMT$")
OWN_ORIGIN = "http://127.0.0.1:47711"

# Refused or answered on the head alone: (case, method, path, headers, status). A "Host" among
# the headers replaces the bridge's own; over HTTP/2 it is the :authority.
ON_THE_HEAD = [
    ("known path, other method", "POST", "/health", {}, 405),
    ("unknown path", "POST", "/nope", {}, 404),
    ("foreign host", "POST", "/cmd/get_current_time", {"Host": "evil.example:47711"}, 403),
    ("foreign origin", "POST", "/cmd/get_current_time", {"Origin": "https://evil.example"}, 403),
    ("preflight", "OPTIONS", "/cmd/x", {"Origin": OWN_ORIGIN, "Access-Control-Request-Method": "POST"}, 200),
    ("path not UTF-8", "POST", "/cmd/%FF", {}, 400),
]

# A body on a route that takes none: (case, path, headers, first body bytes sent).
BODY_ON_A_GET = [
    ("length", "/health", {"Content-Length": str(ANNOUNCED)}, b""),
    ("length, 100-continue", "/health", {"Content-Length": str(ANNOUNCED), "Expect": "100-continue"}, b""),
    ("length, some sent", "/health", {"Content-Length": str(ANNOUNCED)}, b"x" * 1000),
    ("chunked", "/health", {"Transfer-Encoding": "chunked"}, b"10\r\n0123456789abcdef\r\n"),
    ("page, length", "/ui", {"Content-Length": str(ANNOUNCED)}, b""),
]


def head_bytes(method, path, headers):
    fields = {"Host": HOST, **headers}
    return (f"{method} {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in fields.items())
            + "\r\n").encode()


class Answer:
    """What came back on one HTTP/1.1 connection: the answers in order and whether the bridge
    ended the connection (EOF) within the wait."""

    def __init__(self, received, ended):
        self.received, self.ended = received, ended
        self.answers = []  # (status, {lower-case name: [values]}, body)
        rest = received
        while b"\r\n\r\n" in rest:
            head, _, rest = rest.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            fields = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                fields.setdefault(name.strip().lower(), []).append(value.strip())
            length = int(fields.get("content-length", ["0"])[0])
            self.answers.append((int(lines[0].split()[1]), fields, rest[:length]))
            rest = rest[length:]

    def __repr__(self):
        return f"Answer(ended={self.ended}, {self.received[:600]!r})"


class Http1:
    """One raw HTTP/1.1 connection whose sending side stays open: the bridge learns nothing from
    its end, only from what is sent."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", 47711), timeout=WAIT)
        self.received = b""

    def send(self, data):
        self.sock.sendall(data)

    def one_answer(self):
        """Reads one answer with a Content-Length (for keep-alive exchanges)."""
        deadline = time.monotonic() + WAIT
        while True:
            answer = Answer(self.received, False)
            if answer.answers:
                status, fields, body = answer.answers[0]
                if len(body) == int(fields.get("content-length", ["0"])[0]):
                    head_end = self.received.index(b"\r\n\r\n") + 4
                    self.received = self.received[head_end + len(body):]
                    return answer.answers[0]
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError(f"connection ended before a whole answer: {self.received!r}")
            self.received += chunk

    def to_the_end(self):
        """Everything until the bridge ends the connection, or until the wait runs out."""
        deadline = time.monotonic() + WAIT
        ended = False
        try:
            while (left := deadline - time.monotonic()) > 0:
                self.sock.settimeout(left)
                chunk = self.sock.recv(65536)
                if not chunk:
                    ended = True
                    break
                self.received += chunk
        except socket.timeout:
            pass
        except ConnectionResetError:
            ended = True
        return Answer(self.received, ended)

    def close(self):
        self.sock.close()


def http1_exchange(data):
    conn = Http1()
    try:
        conn.send(data)
        return conn.to_the_end()
    finally:
        conn.close()


def at_once(function, items):
    """`function` over every item, all at the same time: a bridge that waits for bodies costs
    one wait, not one per case."""
    with concurrent.futures.ThreadPoolExecutor(len(items)) as pool:
        return list(pool.map(function, items))


def h2_fields(method, path, headers, extra=()):
    authority = headers.get("Host", HOST)
    rest = [(k.lower(), v) for k, v in headers.items() if k != "Host"]
    return h2_frames.request_fields(method, path, [*rest, *extra], authority=authority)


class HeadFirstTest(BridgeTest):
    def assert_dated(self, fields):
        date = fields.get("date", [None])[0]
        self.assertIsNotNone(date, fields)
        self.assertRegex(date, DATE)
        self.assertLess(abs(email.utils.parsedate_to_datetime(date).timestamp() - time.time()), 30)

    def assert_last_answer(self, answer, status):
        """One whole answer with `status`, marked as the connection's last, then the end."""
        self.assertTrue(answer.answers, f"no answer within {WAIT} s: {answer}")
        got, fields, body = answer.answers[0]
        self.assertEqual(got, status, answer)
        self.assertEqual(len(answer.answers), 1, f"bytes after the head were read as a request: {answer}")
        self.assertEqual(len(body), int(fields.get("content-length", ["0"])[0]), answer)
        self.assertIn("close", [v.lower() for v in fields.get("connection", [])], answer)
        self.assert_dated(fields)
        self.assertTrue(answer.ended, f"the connection stayed open after its last answer: {answer}")
        return fields, body

    def assert_still_serving(self, peer, stream):
        peer.send(h2_frames.headers(stream, h2_frames.request_fields("GET", "/health"), end_stream=True))
        frames = peer.frames_until(lambda f: f[0] == h2_frames.HEADERS and f[2] == stream, WAIT)
        self.assertTrue(frames and frames[-1] and frames[-1][0] == h2_frames.HEADERS,
                        f"the connection no longer answers: {frames}")
        self.assertEqual(h2_frames.status_of(frames[-1][3]), 200)

    def test_http1_answer_on_the_head_ends_the_connection(self):
        """Each refusal with and without `Expect: 100-continue`, and with the first body bytes
        spelling a whole request that must not be answered."""
        smuggled = head_bytes("GET", "/health", {})
        variants = [("plain", {}, b""), ("100-continue", {"Expect": "100-continue"}, b""),
                    ("body reads as a request", {}, smuggled)]
        cases = [(case, variant, method, path, {**headers, "Content-Length": str(ANNOUNCED), **more}, status, body)
                 for case, method, path, headers, status in ON_THE_HEAD
                 for variant, more, body in variants]
        answers = at_once(lambda c: http1_exchange(head_bytes(c[2], c[3], c[4]) + c[6]), cases)
        for (case, variant, method, path, headers, status, _), answer in zip(cases, answers):
            with self.subTest(case=case, variant=variant):
                self.assertNotIn(b"100 Continue", answer.received)
                fields, body = self.assert_last_answer(answer, status)
                if case == "preflight":
                    self.assertEqual(fields.get("access-control-allow-origin"), [OWN_ORIGIN])
                    self.assertIn("POST", fields.get("access-control-allow-methods", [""])[0])
                    self.assertIn("access-control-allow-headers", fields)
                if case == "path not UTF-8":
                    self.assertTrue(body.startswith(b"Invalid URL"), body)

    def test_http2_answer_on_the_head_resets_only_its_stream(self):
        """Every refusal on one connection, each HEADERS announcing 2 MB that never come: each
        stream gets its answer and then RST_STREAM(NO_ERROR), and the connection still serves."""
        peer = h2_frames.Peer(timeout=WAIT, wide_open=True, header_table_size=0)
        try:
            streams = {}
            for number, (case, method, path, headers, status) in enumerate(ON_THE_HEAD):
                stream = 2 * number + 1
                streams[stream] = (case, status)
                peer.send(h2_frames.headers(stream, h2_fields(method, path, headers,
                                                              [("content-length", str(ANNOUNCED))])))
            reset = set()
            frames = peer.frames_until(
                lambda f: h2_frames.is_reset(f, f[2]) and (reset.add(f[2]) or reset >= set(streams)), WAIT)
            for stream, (case, status) in streams.items():
                with self.subTest(case=case):
                    own = [f for f in frames if f and f[2] == stream]
                    heads = [f for f in own if f[0] == h2_frames.HEADERS]
                    self.assertEqual(len(heads), 1, f"no answer within {WAIT} s: {own}")
                    self.assertEqual(h2_frames.status_of(heads[0][3]), status)
                    ends = [f for f in own if f[0] in (h2_frames.HEADERS, h2_frames.DATA) and f[1] & h2_frames.END_STREAM]
                    self.assertEqual(len(ends), 1, f"the answer does not end: {own}")
                    self.assertEqual(own[-1][0], h2_frames.RST_STREAM, f"the stream was not reset after its answer: {own}")
                    self.assertEqual(own[-1][3], b"\x00\x00\x00\x00", "reset with an error, not NO_ERROR")
            self.assertNotIn(None, frames, "the connection ended")
            self.assert_still_serving(peer, 2 * len(ON_THE_HEAD) + 1)
        finally:
            peer.close()

    def test_http1_body_on_a_get_route_is_not_awaited(self):
        """The connection first carries a plain GET and stays open; then the GET with a body is
        answered at once from its head, as the connection's last answer."""
        def run(case):
            conn = Http1()
            try:
                conn.send(head_bytes("GET", "/health", {}))
                first = conn.one_answer()
                conn.send(head_bytes("GET", case[1], case[2]) + case[3])
                return first, conn.to_the_end()
            finally:
                conn.close()

        for case, (first, answer) in zip(BODY_ON_A_GET, at_once(run, BODY_ON_A_GET)):
            with self.subTest(case=case[0]):
                status, fields, body = first
                self.assertEqual(status, 200)
                self.assertNotIn("close", [v.lower() for v in fields.get("connection", [])])
                self.assertNotIn(b"100 Continue", answer.received)
                _, body = self.assert_last_answer(answer, 200)
                self.assertIn(b'"status":"ok"' if case[1] == "/health" else b"<html", body)

    def test_http2_body_on_a_get_route_is_dropped_and_its_window_reopened(self):
        """Streams of `GET /health`, each with up to 60,000 bytes of DATA sent right behind its
        HEADERS (as much as the connection's window allows) without waiting for the answer, as an
        uploading client does: each is answered 200 and reset, and the connection's window keeps
        opening for the dropped DATA, so 8 MiB go through (twice what a connection may hold) and
        the connection still serves. Holding the DATA, or dropping it without giving its window
        back, leaves the client stalled."""
        per_stream, total = 60_000, 8 * 1024 * 1024
        peer = h2_frames.Peer(timeout=WAIT, wide_open=True, header_table_size=0)
        try:
            frames, sent, stream, open_streams = [], 0, -1, set()

            def blocked():
                # No window to send in, or as many streams open as the bridge allows (a stream
                # is closed for the client once the bridge has reset it).
                open_streams.difference_update(f[2] for f in frames if f and f[0] == h2_frames.RST_STREAM)
                limit = peer.windows.max_streams
                return peer.windows.connection <= 0 or (limit is not None and len(open_streams) >= limit)

            while sent < total:
                deadline = time.monotonic() + WAIT
                while blocked() and time.monotonic() < deadline:
                    try:
                        frames.append(peer.next_frame(deadline - time.monotonic()))
                    except socket.timeout:
                        break
                    if frames[-1] is None:
                        break
                if blocked():
                    break
                stream += 2
                open_streams.add(stream)
                size = min(per_stream, peer.windows.connection)
                peer.windows.open(stream)
                peer.send(h2_frames.headers(stream, h2_frames.request_fields("GET", "/health")),
                          h2_frames.data_frames(stream, size))
                peer.windows.spend(stream, size)
                sent += size
                frames += peer.arrived()
            self.assertNotIn(None, frames, "the connection ended")
            self.assertGreaterEqual(sent, total, f"the client was held after {sent} bytes of dropped DATA on "
                                                 f"{len(open_streams)} open streams, window {peer.windows.connection}")
            if not any(h2_frames.is_reset(f, stream) for f in frames):
                frames += peer.frames_until(lambda f: h2_frames.is_reset(f, stream), WAIT)
            for number in range(1, stream + 1, 2):
                own = [f for f in frames if f and f[2] == number]
                heads = [f for f in own if f[0] == h2_frames.HEADERS]
                self.assertEqual([h2_frames.status_of(h[3]) for h in heads], [200], f"stream {number}: {own}")
                self.assertTrue(own[-1][0] == h2_frames.RST_STREAM and own[-1][3] == b"\x00\x00\x00\x00",
                                f"stream {number} was not reset with NO_ERROR after its answer: {own}")
            body = b"".join(f[3] for f in frames if f and f[2] == 1 and f[0] == h2_frames.DATA)
            self.assertIn(b'"status":"ok"', body)
            self.assert_still_serving(peer, stream + 2)
        finally:
            peer.close()

    def test_connection_layer_refusals_carry_a_date(self):
        """The 400s for framing that cannot be read are written below the router; they are
        answers like any other and say when they were made."""
        cases = [
            ("two different lengths", head_bytes("POST", "/cmd/get_current_time", {})[:-2]
             + b"Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"),
            ("malformed chunk", head_bytes("POST", "/cmd/get_current_time",
                                           {"Content-Type": "application/json", "Transfer-Encoding": "chunked"})
             + b"zz\r\n"),
            ("garbage request line", b"HELLO THERE\r\n\r\n"),
            ("head over 64 KiB", head_bytes("GET", "/health", {"X-Pad": "p" * (65 * 1024)})),
        ]
        for (case, _), answer in zip(cases, at_once(lambda c: http1_exchange(c[1]), cases)):
            with self.subTest(case=case):
                self.assert_last_answer(answer, 400)


if __name__ == "__main__":
    unittest.main()
