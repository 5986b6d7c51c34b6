"""The real bridge under load: many connections at once, many streams, many background tasks,
and clients that hold connections without finishing a request.

Sizes come from the environment (see tests/soak/run.sh); the defaults are the short form that
`make test` runs."""

import asyncio
import json
import os
import random
import re
import socket
import threading
import time
import unittest
import uuid

import h2_frames
from bridge_process import Bridge, curl, nofile_launcher
from load_tools import (Conn, Cut, descendants, fd_count, processes, raise_nofile, rss_kib, size,
                        socket_count, wait_until, warm_up)
from load_upstream import LoadUpstream, stream_content, stream_digest

# Both above the server's cap on open connections.
CONNECTIONS = size("LOAD_CONNECTIONS", 2500)
ROUNDS = size("LOAD_ROUNDS", 2)
STREAMS = size("LOAD_STREAMS", 100)
STREAM_KIB = size("LOAD_STREAM_KIB", 4096)
TASKS = size("LOAD_TASKS", 200)
TASK_ROUNDS = size("LOAD_TASK_ROUNDS", 1)
LORIS = size("LOAD_LORIS", 2200)
HOLDERS = size("LOAD_HOLDERS", 2200)
# 1: also wait out the server's 30 s head limit and check that it closes every held connection.
LORIS_WAIT_HEAD_LIMIT = size("LOAD_LORIS_WAIT_HEAD_LIMIT", 0)
# Above the cap: connections whose bodies make progress, and how long other clients probe past them.
PROGRESSING = size("LOAD_PROGRESSING", 2100)
PROGRESSING_SECONDS = size("LOAD_PROGRESSING_SECONDS", 15)
# Idle keep-alive connections that outlast lingering ones when the server is full.
KEPT_ALIVE = size("LOAD_KEPT_ALIVE", 100)
# Uploads at once, together well past the budget that all bodies share (256 MiB).
UPLOADS = size("LOAD_UPLOADS", 240)
H2_UPLOADS = size("LOAD_H2_UPLOADS", 120)
# HTTP/2 connections sending bodies to GET routes.
DROPPED_BODIES = size("LOAD_DROPPED_BODIES", 50)

MIB = 1024


def report(name, **values):
    print(f"[load] {name}: " + ", ".join(f"{k}={v}" for k, v in values.items()), flush=True)


class Sampler:
    """Follows a process's RSS in a thread; `peak` is the largest value seen."""

    def __init__(self, pid, every=0.05):
        self.pid, self.every, self.peak = pid, every, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            try:
                self.peak = max(self.peak, rss_kib(self.pid))
            except OSError:
                return
            self._stop.wait(self.every)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


async def request_with_retry(holder, method, path, body, problems):
    """Sends one request on the connection in holder[0] (opening one when there is none). A
    connection that ends before any byte of the reply was refused or closed while idle, which a
    client may retry; one cut inside the reply is a fault."""
    for _ in range(200):
        if holder[0] is None:
            try:
                holder[0] = await Conn.open()
            except (ConnectionError, asyncio.TimeoutError, OSError) as e:
                problems["connect"] += 1
                await asyncio.sleep(0.05)
                continue
        try:
            return await asyncio.wait_for(holder[0].request(method, path, body), 120)
        except Cut as cut:
            holder[0].close()
            holder[0] = None
            if cut.started:
                raise
            problems["closed before reply"] += 1
        except (ConnectionError, OSError):
            holder[0].close()
            holder[0] = None
            problems["closed before reply"] += 1
    raise AssertionError(f"{method} {path}: no reply after 200 attempts")


class ConcurrentConnectionsTest(unittest.TestCase):
    """More connections at once than the server keeps open, each sending requests whose replies
    carry a marker of their own."""

    def setUp(self):
        raise_nofile(CONNECTIONS * 3 + 256)
        self.upstream = LoadUpstream()
        self.bridge = Bridge(launcher=nofile_launcher(1024))

    def tearDown(self):
        self.bridge.cleanup()
        self.upstream.close()

    async def client(self, number, problems, mismatches):
        holder = [None]
        try:
            for round_number in range(ROUNDS):
                marker = f"m{number}-{round_number}-{uuid.uuid4().hex[:8]}"
                if (number + round_number) % 2 == 0:
                    # The back-end takes a moment, so that hundreds of forwarded requests are
                    # open at once, each with its own connection to it.
                    body = {"url": f"{self.upstream.url}/echo?marker={marker}&delay_ms=300", "method": "POST",
                            "body": json.dumps({"payload": marker})}
                    status, _, reply = await request_with_retry(holder, "POST", "/proxy", body, problems)
                    expected = b"echo:" + marker.encode() + b":" + json.dumps({"payload": marker}).encode()
                    if (status, reply) != (200, expected):
                        mismatches.append((marker, status, reply[:200]))
                else:
                    path = f"load/{marker}.txt"
                    status, _, reply = await request_with_retry(
                        holder, "POST", "/cmd/fs_write",
                        {"path": path, "content": marker, "chatId": "load"}, problems)
                    if status != 200:
                        mismatches.append((marker, status, reply[:200]))
                        continue
                    status, _, reply = await request_with_retry(
                        holder, "POST", "/cmd/fs_read", {"path": path, "chatId": "load"}, problems)
                    if status != 200 or json.loads(reply).get("content") != marker:
                        mismatches.append((marker, status, reply[:200]))
        finally:
            if holder[0] is not None:
                holder[0].close()

    async def run_load(self):
        import collections
        problems = collections.Counter()
        mismatches = []
        await asyncio.gather(*(self.client(n, problems, mismatches) for n in range(CONNECTIONS)))
        return problems, mismatches

    def test_every_reply_reaches_its_own_client(self):
        pid = self.bridge.process.pid
        warm_up()
        baseline_rss, baseline_sockets = rss_kib(pid), socket_count(pid)
        started = time.time()
        with Sampler(pid) as sampler:
            problems, mismatches = asyncio.run(self.run_load())
        elapsed = time.time() - started
        self.assertEqual(mismatches, [])
        # Each marker reached the back-end exactly once: no reply was lost on the way back (a
        # retried request that had been handled would show up twice).
        proxied = [m for m, count in self.upstream.seen.items()]
        self.assertEqual(len(proxied), sum(1 for n in range(CONNECTIONS) for r in range(ROUNDS)
                                           if (n + r) % 2 == 0))
        self.assertEqual(max(self.upstream.seen.values()), 1)
        self.assertEqual(curl("/health").status, 200)
        settled = wait_until(lambda: socket_count(pid) <= baseline_sockets, 30)
        after_rss = rss_kib(pid)
        report("connections", clients=CONNECTIONS, rounds=ROUNDS, seconds=round(elapsed, 1),
               refused_or_idle_closed=problems["closed before reply"], connect_errors=problems["connect"],
               rss_kib_before=baseline_rss, rss_kib_peak=sampler.peak, rss_kib_after=after_rss,
               sockets_before=baseline_sockets, sockets_after=socket_count(pid))
        self.assertTrue(settled, f"sockets left open: {socket_count(pid)} > {baseline_sockets}")
        # Generous: the allocator keeps some of what the load used, but nothing grows per request.
        self.assertLess(after_rss, baseline_rss + 128 * MIB)
        self.assertEqual(self.bridge.process.poll(), None)


class ManyStreamsTest(unittest.TestCase):
    """Many /proxy/stream readers at once, each with its own content, read slowly."""

    def setUp(self):
        raise_nofile(STREAMS * 4 + 256)
        self.upstream = LoadUpstream()
        self.bridge = Bridge(launcher=nofile_launcher(1024))

    def tearDown(self):
        self.bridge.cleanup()
        self.upstream.close()

    async def reader(self, seed, hold, results):
        import hashlib
        conn = await Conn.open()
        digest = hashlib.sha256()
        received = [0]
        waited = [False]

        def take(piece):
            digest.update(piece)
            received[0] += len(piece)

        try:
            body = {"url": f"{self.upstream.url}/stream?seed={seed}&size={STREAM_KIB * 1024}&chunk=16384"}
            await conn.send("POST", "/proxy/stream", body)
            # Reads the head and a little of the body, then stops reading for a while: the bridge
            # must hold back the upstream instead of keeping what it sends.
            first = await conn.reader.readuntil(b"\r\n\r\n")
            self.assertTrue(first.startswith(b"HTTP/1.1 200 "), first)
            # Nothing more leaves the socket's buffer until the hold ends.
            conn.writer.transport.pause_reading()
            await hold.wait()
            conn.writer.transport.resume_reading()
            # The head has been read; the rest is chunked.
            while True:
                size_line = await conn.reader.readuntil(b"\r\n")
                length = int(size_line.split(b";")[0], 16)
                if length == 0:
                    await conn.reader.readuntil(b"\r\n")
                    break
                take(await conn.reader.readexactly(length))
                await conn.reader.readexactly(2)
            results[seed] = (received[0], digest.hexdigest())
        finally:
            conn.close()

    async def run_streams(self, sampler_pid):
        hold = asyncio.Event()
        results = {}
        seeds = [f"s{i}-{uuid.uuid4().hex[:6]}" for i in range(STREAMS)]
        tasks = [asyncio.create_task(self.reader(seed, hold, results)) for seed in seeds]
        # While every reader holds back, the bridge's memory must stay far below what the
        # upstreams want to send.
        await asyncio.sleep(3)
        held_rss = await asyncio.to_thread(rss_kib, sampler_pid)
        hold.set()
        await asyncio.gather(*tasks)
        return seeds, results, held_rss

    def test_streams_complete_and_memory_stays_bounded(self):
        pid = self.bridge.process.pid
        warm_up()
        baseline_rss, baseline_fds = rss_kib(pid), fd_count(pid)
        with Sampler(pid) as sampler:
            seeds, results, held_rss = asyncio.run(self.run_streams(pid))
        for seed in seeds:
            self.assertEqual(results.get(seed), (STREAM_KIB * 1024, stream_digest(seed, STREAM_KIB * 1024)), seed)
        settled = wait_until(lambda: fd_count(pid) <= baseline_fds, 30)
        report("streams", streams=STREAMS, kib_each=STREAM_KIB, rss_kib_before=baseline_rss,
               rss_kib_while_held=held_rss, rss_kib_peak=sampler.peak, rss_kib_after=rss_kib(pid),
               fds_before=baseline_fds, fds_after=fd_count(pid))
        self.assertTrue(settled, f"descriptors left open: {fd_count(pid)} > {baseline_fds}")
        total_kib = STREAMS * STREAM_KIB
        # At most a few hundred KiB wait per stream; holding the streams' content would be the
        # whole total.
        self.assertLess(sampler.peak - baseline_rss, max(total_kib // 4, STREAMS * 1024))
        self.assertEqual(self.upstream.streams_finished, STREAMS)


class BackgroundTasksTest(unittest.TestCase):
    """Many background tasks at once: every one starts, reports and ends; killed ones end with
    everything they started; nothing is left unreaped."""

    def setUp(self):
        raise_nofile(TASKS * 4 + 256)
        self.bridge = Bridge()

    def tearDown(self):
        self.bridge.cleanup()

    async def call(self, name, body):
        conn = await Conn.open()
        try:
            status, _, reply = await conn.request("POST", f"/cmd/{name}", body)
            return status, json.loads(reply)
        finally:
            conn.close()

    async def one_round(self, round_number):
        # Even tasks end by themselves with a code of their own; odd ones would run for a long
        # time, with a second process in their group, until killed.
        def command(i):
            if i % 2 == 0:
                return f"echo out-{round_number}-{i}; echo err-{i} >&2; exit {i % 7}"
            return f"sleep {7000 + i} & sleep {7000 + i}; wait"

        started = await asyncio.gather(*(self.call("shell_task_start", {"command": command(i)})
                                         for i in range(TASKS)))
        for status, reply in started:
            self.assertEqual(status, 200, reply)
        ids = [reply["id"] for _, reply in started]
        self.assertEqual(len(set(ids)), TASKS)
        # Each task leads a process group of its own, and a process it starts stays in that
        # group even when it outlives its parent and leaves the bridge's tree: the groups are
        # taken now, while the long tasks run. The test's own group, which the bridge shares,
        # holds processes that are not the bridge's.
        groups = {stat["pgrp"] for stat in descendants(self.bridge.process.pid).values()}
        groups.discard(os.getpgrp())

        killed = await asyncio.gather(*(self.call("shell_task_kill", {"id": ids[i]})
                                        for i in range(1, TASKS, 2)))
        for status, reply in killed:
            self.assertEqual(status, 200, reply)

        async def final(task_id):
            for _ in range(600):
                status, reply = await self.call("shell_task_status", {"id": task_id})
                self.assertEqual(status, 200, reply)
                if not reply["running"]:
                    return reply
                await asyncio.sleep(0.1)
            raise AssertionError(f"task {task_id} still running: {reply}")

        return ids, groups, await asyncio.gather(*(final(task_id) for task_id in ids))

    def test_tasks_start_report_and_end(self):
        pid = self.bridge.process.pid
        for round_number in range(TASK_ROUNDS):
            ids, groups, finals = asyncio.run(self.one_round(round_number))
            for i, reply in enumerate(finals):
                if i % 2 == 0:
                    self.assertEqual((reply["exit_code"], reply["cancelled"]), (i % 7, False), reply)
                    self.assertIn(f"out-{round_number}-{i}", reply["output_tail"])
                    self.assertIn(f"err-{i}", reply["output_tail"])
                    self.assertIsNotNone(reply["finished_at"])
                else:
                    self.assertEqual(reply["cancelled"], True, reply)
            # Nothing a task started survives it, and every child has been reaped.
            left = wait_until(lambda: not descendants(pid), 20)
            self.assertTrue(left, f"processes left under the bridge: {descendants(pid)}")
            self.assertEqual(self._task_sleepers(pid, groups), [])
        report("tasks", tasks=TASKS, rounds=TASK_ROUNDS, fds=fd_count(pid), rss_kib=rss_kib(pid))

    @classmethod
    def _task_sleepers(cls, pid, groups):
        """The tasks' `sleep 7NNN` processes still alive: those below the bridge or in a group
        that one of its tasks led. Whatever else runs on the machine is not looked at."""
        below = descendants(pid)
        return [p for p, stat in processes().items()
                if (p in below or stat["pgrp"] in groups) and cls._is_task_sleeper(p)]

    @staticmethod
    def _is_task_sleeper(pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                return re.fullmatch(rb"sleep\x00(7\d{3})\x00", f.read()) is not None
        except OSError:
            return False


class SlowClientsTest(unittest.TestCase):
    """Connections that send nothing, or a request head a byte at a time, must not keep other
    clients out, even when they outnumber the connections the server keeps open."""

    def setUp(self):
        raise_nofile(LORIS * 2 + 256)
        self.bridge = Bridge(launcher=nofile_launcher(1024))

    def tearDown(self):
        self.bridge.cleanup()

    async def loris(self, number, closed, stop):
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", 47711)
        except OSError:
            closed["refused"] += 1
            return
        head = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:47711\r\nX-Pad: " + b"p" * 200
        try:
            for i in range(10 ** 6):
                if number % 2 == 0 and i < len(head):
                    writer.write(head[i:i + 1])
                    await writer.drain()
                # EOF (or an error) from the bridge means it closed the connection.
                try:
                    data = await asyncio.wait_for(reader.read(1), 2 + random.random())
                    if not data:
                        closed["closed"] += 1
                        return
                    closed["answered"] += 1
                    return
                except asyncio.TimeoutError:
                    pass
                if stop.is_set():
                    return
        except (ConnectionError, OSError):
            closed["closed"] += 1
        finally:
            writer.transport.abort()

    async def scenario(self):
        import collections
        closed = collections.Counter()
        stop = asyncio.Event()
        holders = [asyncio.create_task(self.loris(n, closed, stop)) for n in range(LORIS)]
        # Let every one of them connect and start its head.
        await asyncio.sleep(3)
        served = []
        for _ in range(10):
            conn = await Conn.open()
            try:
                status, _, body = await asyncio.wait_for(conn.request("GET", "/health"), 60)
                served.append(status)
                status, _, body = await asyncio.wait_for(
                    conn.request("POST", "/cmd/get_ollama_host", {}), 60)
                served.append(status)
            finally:
                conn.close()
        if LORIS_WAIT_HEAD_LIMIT:
            # Every held connection ends within the head limit, dripping or not.
            await asyncio.wait_for(asyncio.gather(*holders), 75)
        else:
            stop.set()
            await asyncio.gather(*holders)
        return served, closed

    def test_held_connections_do_not_lock_out_others(self):
        pid = self.bridge.process.pid
        warm_up()
        baseline_sockets = socket_count(pid)
        served, closed = asyncio.run(self.scenario())
        self.assertEqual(served, [200] * 20)
        # The held connections outnumbered the cap, so the bridge closed some of them to let the
        # others in (were none closed, the cap would be above LOAD_LORIS and this proved nothing).
        self.assertGreater(closed["closed"], 0, "no held connection was closed: raise LOAD_LORIS above the cap")
        if LORIS_WAIT_HEAD_LIMIT:
            self.assertEqual(closed["closed"] + closed["refused"], LORIS, closed)
            self.assertEqual(closed["answered"], 0)
        settled = wait_until(lambda: socket_count(pid) <= baseline_sockets, 30)
        report("slow clients", held=LORIS, closed_by_bridge=closed["closed"], refused=closed["refused"],
               sockets_before=baseline_sockets, sockets_after=socket_count(pid))
        self.assertTrue(settled)
        self.assertEqual(curl("/health").status, 200)


class StalledRequestsTest(unittest.TestCase):
    """Connections in the middle of a request that make no progress with it: HTTP/2 streams whose
    body never comes, and HTTP/1.1 uploads that trickle a byte a second. Outnumbering the cap on
    open connections, they must not keep other clients out."""

    def setUp(self):
        raise_nofile(HOLDERS * 2 + 256)
        self.bridge = Bridge(launcher=nofile_launcher(1024))

    def tearDown(self):
        self.bridge.cleanup()

    async def hold(self, number, closed, stop):
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", 47711)
        except OSError:
            closed["refused"] += 1
            return
        h2 = number % 2 == 0
        if h2:
            fields = h2_frames.request_fields("POST", "/cmd/get_current_time", [("content-type", "application/json")])
            writer.write(h2_frames.opening() + h2_frames.headers(1, fields))
        else:
            writer.write(b"POST /cmd/get_current_time HTTP/1.1\r\nHost: 127.0.0.1:47711\r\n"
                         b"Content-Type: application/json\r\nContent-Length: 2000000\r\n\r\n")
        try:
            await writer.drain()
            while not stop.is_set():
                # What the bridge sends (its settings) is read and dropped; its end is counted.
                try:
                    if not await asyncio.wait_for(reader.read(65536), 1 + random.random()):
                        closed["h2" if h2 else "http1"] += 1
                        return
                except asyncio.TimeoutError:
                    pass
                writer.write(h2_frames.data(1, b" ") if h2 else b" ")
                await writer.drain()
        except (ConnectionError, OSError):
            closed["h2" if h2 else "http1"] += 1
        finally:
            writer.transport.abort()

    async def scenario(self):
        import collections
        closed = collections.Counter()
        stop = asyncio.Event()
        holders = [asyncio.create_task(self.hold(n, closed, stop)) for n in range(HOLDERS)]
        await asyncio.sleep(3)
        served = []
        try:
            for _ in range(5):
                conn = await Conn.open(timeout=40)
                try:
                    status, _, _ = await asyncio.wait_for(conn.request("GET", "/health"), 40)
                    served.append(status)
                finally:
                    conn.close()
        finally:
            stop.set()
            await asyncio.gather(*holders)
        return served, closed

    def test_stalled_requests_do_not_lock_out_others(self):
        warm_up()
        served, closed = asyncio.run(self.scenario())
        report("stalled requests", held=HOLDERS, **closed)
        self.assertEqual(served, [200] * 5)
        # Both kinds were closed to make room (the cap is below HOLDERS, so some had to be).
        self.assertGreater(closed["h2"], 0, closed)
        self.assertGreater(closed["http1"], 0, closed)
        self.assertEqual(curl("/health").status, 200)


# The server's cap on open connections (ServerLimits::max_connections).
CAP = 2048
HEALTH_PROBE_TIMEOUT = 10


async def probe(timeout=HEALTH_PROBE_TIMEOUT):
    """One `GET /health` on a fresh connection: its status, or what went wrong instead."""
    conn = None

    async def run():
        nonlocal conn
        conn = await Conn.open(timeout)
        status, _, _ = await conn.request("GET", "/health")
        return status

    try:
        return await asyncio.wait_for(run(), timeout)
    except asyncio.TimeoutError:
        return f"no answer within {timeout} s"
    except (Cut, ConnectionError, OSError) as e:
        return repr(e)
    finally:
        if conn is not None:
            conn.close()


def http1_head(method, path, headers=()):
    fields = [("Host", "127.0.0.1:47711"), *headers]
    return (f"{method} {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in fields) + "\r\n").encode()


class ProgressingBodiesTest(unittest.TestCase):
    """More connections than the cap, each sending a body fast enough to count as progress
    (16,500 bytes every 4 s, and a connection making progress is never closed to make room) to a
    request that its head alone answers. Judged on the head, each gets its answer at once and its
    connection ends (HTTP/1.1) or its stream is reset (HTTP/2); whatever the clients keep sending,
    other clients are served. A server that waits for those bodies is full for good."""

    PACE = 4.0
    BURST = 16_500

    def setUp(self):
        raise_nofile(PROGRESSING * 2 + 512)
        self.bridge = Bridge(launcher=nofile_launcher(1024))

    def tearDown(self):
        self.bridge.cleanup()

    async def sender(self, opening, burst, answered, seen, stop):
        """Connects, sends `opening` and a burst, then a burst every PACE seconds, reading what
        comes back; connects again when the bridge has closed the connection; ends once `stop`
        is set (within PACE seconds: a cancellation alone can be lost in asyncio.wait_for when
        it meets the wait's own timeout)."""
        loop = asyncio.get_running_loop()
        while not stop.is_set():
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", 47711)
            except OSError:
                seen["connect failed"] += 1
                await asyncio.sleep(self.PACE)
                continue
            seen["connections"] += 1
            received, ended = b"", False
            try:
                writer.write(opening + burst)
                await writer.drain()
                while not stop.is_set():
                    due = loop.time() + self.PACE
                    while (left := due - loop.time()) > 0:
                        if ended:
                            await asyncio.sleep(left)
                            break
                        try:
                            data = await asyncio.wait_for(reader.read(65536), left)
                        except asyncio.TimeoutError:
                            break
                        if not data:
                            ended = True
                            seen["ended by the bridge"] += 1
                        elif received is not None:
                            received += data
                            if answered(received):
                                seen["answered"] += 1
                                received = None
                    writer.write(burst)
                    await writer.drain()
            except (ConnectionError, OSError):
                seen["closed by the bridge"] += 1
            finally:
                writer.transport.abort()

    async def scenario(self, opening, burst, answered):
        import collections
        seen = collections.Counter()
        stop = asyncio.Event()
        senders = [asyncio.create_task(self.sender(opening, burst, answered, seen, stop))
                   for _ in range(PROGRESSING)]
        probes = []
        try:
            await asyncio.sleep(3)  # every sender connects and starts its body
            started = time.monotonic()
            while time.monotonic() - started < PROGRESSING_SECONDS:
                probes.append(await probe())
                await asyncio.sleep(1)
        finally:
            stop.set()
            for task in senders:
                task.cancel()
            await asyncio.gather(*senders, return_exceptions=True)
        return probes, seen

    def run_case(self, name, opening, burst, answered):
        warm_up()
        probes, seen = asyncio.run(self.scenario(opening, burst, answered))
        report(f"progressing bodies, {name}", senders=PROGRESSING, probes=len(probes), **seen)
        self.assertGreater(PROGRESSING, CAP)
        self.assertEqual(probes, [200] * len(probes), "other clients were kept out")
        # The bodies never kept the senders from their answers: more were answered than the
        # server ever holds at once.
        self.assertGreater(seen["answered"], CAP, seen)
        self.assertEqual(curl("/health").status, 200)

    def test_http1_refused_on_the_head(self):
        head = http1_head("POST", "/health", [("Content-Length", "2000000")])
        self.run_case("405 over HTTP/1.1", head, b"x" * self.BURST, lambda got: got.startswith(b"HTTP/1.1 405 "))

    def test_http1_foreign_host(self):
        head = http1_head("POST", "/cmd/get_current_time", [("Content-Length", "2000000")]).replace(
            b"Host: 127.0.0.1:47711", b"Host: evil.example:47711")
        self.run_case("403 over HTTP/1.1", head, b"x" * self.BURST, lambda got: got.startswith(b"HTTP/1.1 403 "))

    def test_http2_get_route_with_a_body(self):
        opening = h2_frames.opening(header_table_size=0) + h2_frames.headers(
            1, h2_frames.request_fields("GET", "/health"))

        def answered(got):
            while True:
                frame, got = h2_frames.split_frame(got)
                if frame is None:
                    return False
                if frame[0] == h2_frames.HEADERS and frame[2] == 1:
                    return h2_frames.status_of(frame[3]) == 200

        self.run_case("GET with DATA over HTTP/2", opening, h2_frames.data_frames(1, self.BURST), answered)


class LingeringGoesFirstTest(unittest.TestCase):
    """When the server is full, a connection lingering after its last answer (its client still
    sending what the server reads and drops) is closed to make room before an idle keep-alive
    one: the lingering one has had all it will get, the idle one may still carry requests."""

    PROBES = 30

    def setUp(self):
        raise_nofile(CAP * 2 + 512)
        self.bridge = Bridge(launcher=nofile_launcher(1024))

    def tearDown(self):
        self.bridge.cleanup()

    async def lingerer(self, seen, stop):
        """A request refused on its head (405), then a byte every second, so that the
        connection's lingering never falls quiet."""
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", 47711)
        except OSError:
            seen["connect failed"] += 1
            return
        received, ended = b"", False
        try:
            writer.write(http1_head("POST", "/health", [("Content-Length", "2000000")]))
            await writer.drain()
            while not stop.is_set():
                try:
                    data = await asyncio.wait_for(reader.read(65536), 1)
                    if not data and not ended:
                        ended = True
                        seen["405" if received.startswith(b"HTTP/1.1 405 ") else "ended unanswered"] += 1
                    received += data
                    if ended:
                        await asyncio.sleep(1)
                except asyncio.TimeoutError:
                    pass
                writer.write(b"x")
                await writer.drain()
        except (ConnectionError, OSError):
            seen["closed by the bridge"] += 1
        finally:
            writer.transport.abort()

    async def scenario(self):
        import collections
        seen = collections.Counter()
        stop = asyncio.Event()
        kept = []
        for _ in range(KEPT_ALIVE):
            conn = await Conn.open()
            status, _, _ = await asyncio.wait_for(conn.request("GET", "/health"), 30)
            self.assertEqual(status, 200)
            kept.append(conn)
        await asyncio.sleep(1.5)  # every one of them is now idle, waiting for its next request
        # Most of the rest of the cap, each lingering once answered; then, with those lingering,
        # enough to fill the cap and more (those wait in the listen queue).
        lingerers = [asyncio.create_task(self.lingerer(seen, stop)) for _ in range(CAP - KEPT_ALIVE - 100)]
        try:
            await asyncio.sleep(2)
            lingerers += [asyncio.create_task(self.lingerer(seen, stop)) for _ in range(150)]
            await asyncio.sleep(2)
            probes = [await probe() for _ in range(self.PROBES)]
            again = []
            for conn in kept:
                try:
                    status, _, _ = await asyncio.wait_for(conn.request("GET", "/health"), 10)
                    again.append(status)
                except (Cut, ConnectionError, OSError, asyncio.TimeoutError) as e:
                    again.append(repr(e))
        finally:
            stop.set()
            await asyncio.gather(*lingerers)
            for conn in kept:
                conn.close()
        return probes, again, seen

    def test_idle_keep_alive_outlasts_lingering(self):
        warm_up()
        probes, again, seen = asyncio.run(self.scenario())
        closed = [i for i, status in enumerate(again) if status != 200]
        report("lingering goes first", kept_alive=KEPT_ALIVE, probes=len(probes),
               kept_alive_closed=len(closed), **seen)
        self.assertEqual(probes, [200] * len(probes), "new clients were kept out")
        self.assertEqual(closed, [], f"idle keep-alive connections were closed before lingering ones: {again}")
        # The server was full and made room: lingering connections were closed for the newcomers
        # (otherwise this proved nothing).
        self.assertGreater(seen["closed by the bridge"], 0, seen)
        self.assertGreater(seen["405"], CAP - KEPT_ALIVE, seen)


class Uploads:
    """HTTP/1.1 uploads over non-blocking sockets: each sends its head at once, then as much of
    its body as its socket takes, while the answers are collected."""

    def __init__(self, count, head, body):
        self.body = body
        self.uploads = []  # [socket, bytes of the body sent, bytes received]
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", 47711), timeout=10)
            s.sendall(head)
            s.setblocking(False)
            self.uploads.append([s, 0, b""])

    def send(self, upto, quiet=3.0, timeout=60.0):
        """Sends each body up to `upto` bytes, reading what comes back, until every one is sent
        and answered, nothing moved for `quiet` seconds, or `timeout` ran out."""
        started = quiet_since = time.monotonic()
        while time.monotonic() - quiet_since < quiet and time.monotonic() - started < timeout:
            moved = False
            for upload in self.uploads:
                s, sent, received = upload
                if s.fileno() < 0:
                    continue
                if sent < upto:
                    try:
                        upload[1] += s.send(self.body[sent:min(upto, sent + 256 * 1024)])
                        moved = True
                    except BlockingIOError:
                        pass
                try:
                    if got := s.recv(65536):
                        upload[2] += got
                        moved = True
                except (BlockingIOError, ConnectionError):
                    pass
            if moved:
                quiet_since = time.monotonic()
            elif all(u[0].fileno() < 0 or (u[1] >= upto and self.answered(u)) for u in self.uploads):
                return
            else:
                time.sleep(0.05)

    @staticmethod
    def answered(upload):
        return b"\r\n\r\n" in upload[2]

    def sent(self):
        return sum(upload[1] for upload in self.uploads)

    def close(self, uploads=None):
        for upload in self.uploads if uploads is None else uploads:
            upload[0].close()


class BodyBudgetTest(unittest.TestCase):
    """Request bodies held at once, over every connection of both protocols, share one budget
    of 256 MiB: past it, reading bodies waits (TCP holds the HTTP/1.1 clients back, HTTP/2
    windows stay shut), so the server's memory stays near the budget however many clients upload
    at once. Waiting is all it is: once half of the clients finish their bodies and the others
    leave, every finished request is answered, and what the others held is given back so that
    bodies are read again. A budget handed out in pieces to every upload at once, with none able
    to finish, would leave them all waiting until the body timeout."""

    BUDGET_KIB = 256 * MIB
    # The budget and room for everything else the server holds meanwhile; an HTTP/2 connection
    # also keeps its session's state and buffers (a few hundred KiB each here).
    LIMIT_KIB = 320 * MIB
    H2_LIMIT_KIB = 336 * MIB
    BODY = 2_000_000
    HELD = 1_999_000  # what each client sends before it waits: every request stays unfinished

    def setUp(self):
        raise_nofile(max(UPLOADS, H2_UPLOADS) * 2 + 512)
        self.bridge = Bridge(launcher=nofile_launcher(1024))
        self.pid = self.bridge.process.pid

    def tearDown(self):
        self.bridge.cleanup()

    def assert_reads_bodies_again(self):
        import http.client
        for _ in range(2):
            conn = http.client.HTTPConnection("127.0.0.1", 47711, timeout=HEALTH_PROBE_TIMEOUT)
            try:
                conn.request("POST", "/cmd/get_current_time", body=b"{}", headers={"Content-Type": "application/json"})
                self.assertEqual(conn.getresponse().status, 200)
            except TimeoutError:
                self.fail(f"a small body was not read within {HEALTH_PROBE_TIMEOUT} s after the uploads ended")
            finally:
                conn.close()

    def test_http1_uploads_share_the_budget(self):
        import collections
        warm_up()
        baseline = rss_kib(self.pid)
        body = json.dumps({"pad": "x" * (self.BODY - 11)}).encode()
        self.assertEqual(len(body), self.BODY)
        head = http1_head("POST", "/cmd/get_current_time",
                          [("Content-Type", "application/json"), ("Content-Length", str(self.BODY))])
        uploads = None
        try:
            with Sampler(self.pid) as sampler:
                uploads = Uploads(UPLOADS, head, body)
                uploads.send(self.HELD)
                time.sleep(1)  # what the kernel still buffers reaches the server
                held, offered_kib = rss_kib(self.pid), uploads.sent() // 1024
                # A request without a body needs none of the budget.
                health = curl("/health", timeout=HEALTH_PROBE_TIMEOUT).status
                finishing, leaving = uploads.uploads[0::2], uploads.uploads[1::2]
                uploads.close(leaving)
                uploads.send(self.BODY, quiet=20)
            statuses = [u[2].split(b" ", 2)[1].decode() if uploads.answered(u) else "no answer" for u in finishing]
        finally:
            if uploads is not None:
                uploads.close()
        report("body budget, HTTP/1.1", uploads=UPLOADS, offered_kib=offered_kib, rss_kib_before=baseline,
               rss_kib_held=held, rss_kib_peak=sampler.peak, finished=dict(collections.Counter(statuses)))
        self.assertEqual(health, 200)
        # The clients offered well past the budget (else this proved nothing).
        self.assertGreater(offered_kib, self.BUDGET_KIB + 32 * MIB)
        self.assertLess(sampler.peak - baseline, self.LIMIT_KIB, "the bodies held outgrew the budget")
        self.assertEqual(statuses, ["200"] * len(finishing), "finished uploads were left waiting")
        self.assert_reads_bodies_again()

    def test_http1_upload_waiting_for_room_ends_with_its_client(self):
        """Uploads that wait for room while others hold the whole budget, whose clients then end
        their side: their bytes still wait unread in the socket, ahead of the end, yet each is
        taken for a body cut short within seconds (answered, then closed), not held until the
        body timeout while the holders keep the budget full."""
        body = json.dumps({"pad": "x" * (self.BODY - 11)}).encode()
        head = http1_head("POST", "/cmd/get_current_time",
                          [("Content-Type", "application/json"), ("Content-Length", str(self.BODY))])
        holders = late = None
        try:
            # More than the budget takes: the last holders wait already, and the late ones behind them.
            holders = Uploads(self.BUDGET_KIB * 1024 // self.BODY + 8, head, body)
            holders.send(self.HELD)
            late = [socket.create_connection(("127.0.0.1", 47711), timeout=10) for _ in range(20)]
            for s in late:
                s.sendall(head + body[:1000])
            time.sleep(1)  # their heads are read and they wait for room
            for s in late:
                s.shutdown(socket.SHUT_WR)
            ended, started = [], time.monotonic()
            for s in late:
                s.settimeout(max(0.1, started + 8 - time.monotonic()))
                received = b""
                try:
                    while got := s.recv(65536):
                        received += got
                    ended.append(received.split(b" ", 2)[1].decode() if received else "closed unanswered")
                except (TimeoutError, socket.timeout):
                    ended.append("still open")
        finally:
            for s in late or []:
                s.close()
            if holders is not None:
                holders.close()
        report("waiting uploads whose clients ended", late=len(late), ended=ended)
        self.assertNotIn("still open", ended, "uploads waiting for room outlived their clients")
        self.assertNotIn("closed unanswered", ended)

    def test_http2_uploads_share_the_budget(self):
        warm_up()
        baseline = rss_kib(self.pid)
        # Two bodies a connection: together within what one connection may hold (4 MiB), so that
        # only the budget of the whole server holds them back.
        streams = (1, 3)
        fields = h2_frames.request_fields("POST", "/cmd/get_current_time",
                                          [("content-type", "application/json"), ("content-length", str(self.BODY))])

        async def upload(peers):
            peer = await h2_frames.AsyncPeer.open(wide_open=True, header_table_size=0)
            peers.append(peer)
            await peer.send(*(h2_frames.headers(stream, fields) for stream in streams))
            pushed, _ = await peer.push({stream: self.HELD for stream in streams}, timeout=40, quiet=3)
            return peer, pushed

        async def finish(peer, pushed):
            """The rest of each body, then the answers: how many of the streams got one."""
            _, seen = await peer.push({stream: self.BODY - pushed[stream] for stream in streams},
                                      timeout=40, quiet=20, end=True)
            answered = {f[2] for f in seen if f and f[0] == h2_frames.HEADERS}
            if len(answered) < len(streams):
                seen = await peer.frames_until(
                    lambda f: f[0] == h2_frames.HEADERS and (answered.add(f[2]) or len(answered) == len(streams)), 20)
            return len(answered)

        async def run():
            peers = []
            try:
                uploads = await asyncio.gather(*(upload(peers) for _ in range(H2_UPLOADS)))
                await asyncio.sleep(1)
                held = await asyncio.to_thread(rss_kib, self.pid)
                health = await probe()
                for peer, _ in uploads[1::2]:
                    peer.close()
                answered = await asyncio.gather(*(finish(peer, pushed) for peer, pushed in uploads[0::2]))
            finally:
                for peer in peers:
                    peer.close()
            return sum(sum(pushed.values()) for _, pushed in uploads) // 1024, held, health, answered

        with Sampler(self.pid) as sampler:
            offered_kib, held, health, answered = asyncio.run(run())
        report("body budget, HTTP/2", connections=H2_UPLOADS, streams=len(streams), offered_kib=offered_kib,
               rss_kib_before=baseline, rss_kib_held=held, rss_kib_peak=sampler.peak,
               streams_answered=sum(answered), of=len(answered) * len(streams))
        self.assertEqual(health, 200)
        # The windows let most of the budget in before they shut (else this proved nothing).
        self.assertGreater(offered_kib, self.BUDGET_KIB * 3 // 4)
        self.assertLess(sampler.peak - baseline, self.H2_LIMIT_KIB, "the bodies held outgrew the budget")
        self.assertEqual(answered, [len(streams)] * len(answered), "finished uploads were left waiting")
        self.assert_reads_bodies_again()


class DroppedBodiesTest(unittest.TestCase):
    """HTTP/2 streams of `GET /health` that send DATA and never end it: the route takes no body,
    so each is answered from its head and its DATA is never kept. Held, 3 streams of 2 MiB on
    each of 50 connections would be hundreds of MiB."""

    def setUp(self):
        raise_nofile(DROPPED_BODIES * 2 + 512)
        self.bridge = Bridge(launcher=nofile_launcher(1024))
        self.pid = self.bridge.process.pid

    def tearDown(self):
        self.bridge.cleanup()

    def test_bodies_sent_to_get_routes_are_not_kept(self):
        warm_up()
        baseline = rss_kib(self.pid)
        streams = (1, 3, 5)

        async def connection(peers, sent):
            peer = await h2_frames.AsyncPeer.open(wide_open=True, header_table_size=0)
            peers.append(peer)
            await peer.send(*(h2_frames.headers(stream, h2_frames.request_fields("GET", "/health"))
                              for stream in streams))
            pushed, _ = await peer.push({stream: 2 * 1024 * 1024 - 100 for stream in streams}, timeout=30, quiet=3)
            sent.append(sum(pushed.values()))

        async def still_serving(peer):
            await peer.send(h2_frames.headers(7, h2_frames.request_fields("GET", "/health"), end_stream=True))
            frames = await peer.frames_until(lambda f: f[0] == h2_frames.HEADERS and f[2] == 7, HEALTH_PROBE_TIMEOUT)
            last = frames[-1] if frames else None
            return h2_frames.status_of(last[3]) if last and last[0] == h2_frames.HEADERS else repr(last)

        async def run():
            peers, sent = [], []
            try:
                await asyncio.gather(*(connection(peers, sent) for _ in range(DROPPED_BODIES)))
                await asyncio.sleep(1)
                held = await asyncio.to_thread(rss_kib, self.pid)
                answers = await asyncio.gather(*(still_serving(peer) for peer in peers))
            finally:
                for peer in peers:
                    peer.close()
            return sum(sent) // 1024, held, answers

        with Sampler(self.pid) as sampler:
            sent_kib, held, answers = asyncio.run(run())
        report("dropped bodies", connections=DROPPED_BODIES, streams=len(streams), sent_kib=sent_kib,
               rss_kib_before=baseline, rss_kib_held=held, rss_kib_peak=sampler.peak)
        self.assertEqual(answers, [200] * DROPPED_BODIES)
        self.assertLess(sampler.peak - baseline, 48 * MIB, "the DATA sent to GET routes was kept")


if __name__ == "__main__":
    unittest.main()
