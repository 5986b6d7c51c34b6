"""The real connection loop under random pipelines: many connections at once, each carrying
requests that write marker files, some of which end the connection (Connection: close,
HTTP/1.0, a body too long to read, a body cut short), sent in random pieces. Whatever follows
an answer that ends the connection, including requests hidden in an unread body, never runs.

The run is seeded: CONNECTION_LOOP_SEED replays one, and a failure names its seed."""

import json
import os
import random
import threading
import time
import unittest

from bridge_process import Bridge
from test_attacks import HOST, LIMIT, Marks, converse, request_bytes

ROUNDS = 20
CONNECTIONS = 32  # at once, in each round


class Step:
    """One request of a pipeline and what the bridge must do with it."""

    def __init__(self, data, status, closes, tag=None, hidden=(), cut_short=False):
        self.data = data
        self.status = status
        self.closes = closes  # its answer ends the connection
        self.tag = tag  # the marker it writes when it runs
        self.hidden = list(hidden)  # markers of requests inside its body, which never run
        self.cut_short = cut_short  # its body ends early: only the client's end of sending shows it


class Pipelines:
    """Random pipelines of requests, each step of a kind drawn with a weight."""

    def __init__(self, rng, marks):
        self.rng = rng
        self.marks = marks
        self.kinds = [
            (self.write, 8),
            (self.write_close, 2),
            (self.write_http10, 2),
            (self.write_http10_kept_alive, 1),
            (self.health, 2),
            (self.overlong, 1),
        ]

    def tag(self, name):
        self.count = getattr(self, "count", 0) + 1
        return f"{name}-{self.count}"

    def fs_write(self, tag, version="1.1", fields=(), chunked=None):
        body = self.marks.write_body(tag).encode()
        if chunked is None:
            chunked = version == "1.1" and self.rng.random() < 0.3
        if chunked:
            cut = self.rng.randrange(1, len(body))
            framing = [("Transfer-Encoding", "chunked")]
            payload = b"%x\r\n%s\r\n%x\r\n%s\r\n0\r\n\r\n" % (cut, body[:cut], len(body) - cut, body[cut:])
        else:
            framing = [("Content-Length", str(len(body)))]
            payload = body
        head = [f"POST /cmd/fs_write HTTP/{version}".encode()]
        for name, value in [("Host", HOST), ("Content-Type", "application/json")] + list(fields) + framing:
            head.append(f"{name}: {value}".encode())
        return b"\r\n".join(head) + b"\r\n\r\n" + payload

    def write(self):
        tag = self.tag("write")
        return Step(self.fs_write(tag), 200, False, tag)

    def write_close(self):
        tag = self.tag("close")
        close = self.rng.choice(["close", "Close", "keep-alive, close"])
        return Step(self.fs_write(tag, fields=[("Connection", close)]), 200, True, tag)

    def write_http10(self):
        tag = self.tag("http10")
        return Step(self.fs_write(tag, version="1.0"), 200, True, tag)

    def write_http10_kept_alive(self):
        tag = self.tag("http10-kept")
        return Step(self.fs_write(tag, version="1.0", fields=[("Connection", "keep-alive")]), 200, False, tag)

    def health(self):
        return Step(b"GET /health HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\n\r\n", 200, False)

    def overlong(self):
        """A body longer than the routes read, with marker-writing requests inside it: at its
        start, where the limit falls and somewhere random."""
        hidden = [self.tag("hidden") for _ in range(3)]
        inner = [self.marks.write_request(tag, close=self.rng.random() < 0.5) for tag in hidden]
        longest = max(len(request) for request in inner)
        body = bytearray(b"x" * (LIMIT + longest + self.rng.randrange(1, 300_000)))
        for request, at in zip(inner, [0, LIMIT, self.rng.randrange(longest, LIMIT - longest)]):
            body[at:at + len(request)] = request
        target, fields, status = self.rng.choice([
            ("/cmd/get_current_time", [("Content-Type", "text/plain")], 200),
            ("/cmd/get_current_time", [("Origin", "https://evil.example"), ("Content-Type", "text/plain")], 403),
            ("/proxy", [("Content-Type", "application/json")], 413),
        ])
        if self.rng.random() < 0.5:
            framing, payload = [("Content-Length", str(len(body)))], bytes(body)
        else:
            size = self.rng.choice([len(body), 65536, 1000])
            payload = b"".join(b"%x\r\n%s\r\n" % (len(body[at:at + size]), body[at:at + size])
                               for at in range(0, len(body), size)) + b"0\r\n\r\n"
            framing = [("Transfer-Encoding", "chunked")]
        data = request_bytes("POST", target, [("Host", HOST)] + fields + framing, payload)
        return Step(data, status, True, hidden=hidden)

    def cut_short(self):
        """A request whose body the client ends early: the command runs with no body."""
        if self.rng.random() < 0.5:
            tag = self.tag("cut")
            whole = self.fs_write(tag, chunked=False)
            return Step(whole[:len(whole) - self.rng.randrange(1, 30)], 400, True, hidden=[tag], cut_short=True)
        # Its partial body is a whole request, which must not run either.
        tag = self.tag("cut-hidden")
        inner = self.marks.write_request(tag)
        head = request_bytes("POST", "/cmd/get_current_time",
                             [("Host", HOST), ("Content-Type", "text/plain"),
                              ("Content-Length", str(len(inner) + self.rng.randrange(1, 5000)))])
        return Step(head + inner, 200, True, hidden=[tag], cut_short=True)

    def pipeline(self):
        steps = []
        overlong = False
        for _ in range(self.rng.randrange(1, 7)):
            kind = self.rng.choices([k for k, _ in self.kinds], [w for _, w in self.kinds])[0]
            if kind == self.overlong:
                if overlong:  # one is enough traffic for one connection
                    kind = self.write
                overlong = True
            steps.append(kind())
        if self.rng.random() < 0.2:
            steps.append(self.cut_short())
        return steps


def piece_sizes(seed, smallest, largest):
    """Sizes of the pieces a connection sends, from a generator of its own (threads send at once)."""
    rng = random.Random(seed)
    while True:
        yield rng.randint(smallest, max(smallest, largest))


def expected(steps):
    """The steps the bridge answers: those up to and including the first whose answer ends the
    connection. The others, and every hidden request, never run."""
    answered = []
    for step in steps:
        answered.append(step)
        if step.closes:
            break
    return answered


class ConnectionLoopTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bridge = Bridge()
        cls.marks = Marks(cls.bridge.home)

    @classmethod
    def tearDownClass(cls):
        cls.bridge.cleanup()

    def test_nothing_after_an_answer_that_ends_the_connection_runs(self):
        seed = int(os.environ.get("CONNECTION_LOOP_SEED") or random.randrange(1 << 32))
        rng = random.Random(seed)
        pipelines = Pipelines(rng, self.marks)
        problems = []
        started = time.monotonic()
        for round_number in range(ROUNDS):
            plans = []
            for _ in range(CONNECTIONS):
                steps = pipelines.pipeline()
                # A connection the bridge must end by itself may keep the client's side open; one
                # it must not end, or whose end is a body cut short, needs the client to end it.
                first_close = next((step for step in steps if step.closes), None)
                half_close = first_close is None or first_close.cut_short or rng.random() < 0.5
                sizes = None
                if rng.random() < 0.5:
                    # Byte by byte only where that stays cheap.
                    smallest = 1 if sum(len(step.data) for step in steps) < 20_000 else 8192
                    sizes = piece_sizes(rng.randrange(1 << 32), smallest, rng.choice([7, 100, 1500, 65536]))
                plans.append((steps, half_close, sizes))
            results = [None] * len(plans)
            gate = threading.Barrier(len(plans))

            def run(index, steps, half_close, sizes):
                data = b"".join(step.data for step in steps)
                gate.wait()
                results[index] = converse(data, half_close=half_close, timeout=10, sizes=sizes)

            threads = [threading.Thread(target=run, args=(i, *plan)) for i, plan in enumerate(plans)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            time.sleep(0.2)  # a late write would have landed by now
            for index, ((steps, half_close, _), sent) in enumerate(zip(plans, results)):
                problem = self.judge(steps, sent)
                if problem:
                    problems.append(f"round {round_number} connection {index} "
                                    f"(client ends its side: {half_close}): {problem}")
            if problems:
                break
        elapsed = time.monotonic() - started
        if problems:
            self.fail(f"seed {seed} (CONNECTION_LOOP_SEED={seed} replays it), {len(problems)} connections wrong "
                      f"in {elapsed:.1f} s:\n" + "\n".join(problems[:15]))

    def judge(self, steps, sent):
        """What went wrong on one connection, or None."""
        answered = expected(steps)
        never = [step.tag for step in steps[len(answered):] if step.tag]
        never += [tag for step in steps for tag in step.hidden]
        wrong = [tag for tag in never if self.marks.ran(tag)]
        if wrong:
            return f"requests that must never run did: {wrong} in {describe(steps)}"
        try:
            answers = sent.answers()
        except (AssertionError, ValueError, IndexError):
            return f"answers cut off: {sent}"
        if sent.ending != "eof" or not sent.sent_all:
            return f"the connection did not end cleanly: {sent}"
        statuses = [status for status, _, _ in answers]
        if statuses != [step.status for step in answered]:
            return f"answers {statuses}, expected {[step.status for step in answered]} for {describe(steps)}"
        for step, (_, _, body) in zip(answered, answers):
            if step.tag and json.loads(body).get("path") != self.marks.path(step.tag):
                return f"answer {body[:200]!r} out of order, expected the one of {step.tag}"
        missing = [step.tag for step in answered if step.tag and not self.marks.ran(step.tag)]
        if missing:
            return f"answered writes left no marker: {missing}"
        return None


def describe(steps):
    return [(step.tag or (step.hidden and "hidden:" + ",".join(step.hidden)) or "health", step.status,
             "closes" if step.closes else "kept") for step in steps]


if __name__ == "__main__":
    unittest.main()
