"""The real bridge under load: many connections at once, many streams, many background tasks,
and clients that hold connections without finishing a request.

Sizes come from the environment (see tests/soak/run.sh); the defaults are the short form that
`make test` runs."""

import asyncio
import json
import os
import random
import re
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


if __name__ == "__main__":
    unittest.main()
