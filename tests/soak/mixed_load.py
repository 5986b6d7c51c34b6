"""A long mixed load on the real bridge: forwarded requests, streams, commands, background tasks,
downloads, dying upstreams and clients that hold connections, all at once for SOAK_SECONDS
(default 600). The bridge's memory and descriptors are sampled all along; the run fails on a
wrong reply, on growth past the bounds below, or on anything left behind at the end.

Run through tests/soak/run.sh (a private network namespace, NIMO_BRIDGE_BIN set)."""

import asyncio
import collections
import hashlib
import json
import os
import random
import sys
import time
import uuid

from bridge_process import Bridge, nofile_launcher
from load_tools import Conn, Cut, descendants, fd_count, raise_nofile, rss_kib, wait_until, warm_up
from load_upstream import LoadUpstream, stream_digest

SECONDS = int(os.environ.get("SOAK_SECONDS") or 600)
SAMPLE_EVERY = float(os.environ.get("SOAK_SAMPLE_SECONDS") or 5)
# Growth allowed between the early and the late part of the run (the allocator settles during
# the first minutes; a leak per request grows without end).
RSS_GROWTH_KIB = int(os.environ.get("SOAK_RSS_GROWTH_KIB") or 64 * 1024)
FD_GROWTH = int(os.environ.get("SOAK_FD_GROWTH") or 8)


class Failure(Exception):
    pass


class Soak:
    def __init__(self):
        raise_nofile(8192)
        self.upstream = LoadUpstream()
        self.bridge = Bridge(launcher=nofile_launcher(1024))
        self.pid = self.bridge.process.pid
        warm_up()
        self.baseline_fds = fd_count(self.pid)
        self.counts = collections.Counter()
        self.failures = []
        self.samples = []
        self.download_turns = collections.Counter()
        self.deadline = time.time() + SECONDS

    def fail(self, what):
        if len(self.failures) < 50:
            self.failures.append(what)
        self.counts["failures"] += 1

    def running(self):
        return time.time() < self.deadline and len(self.failures) < 50

    async def call(self, holder, method, path, body=None):
        """One request on a kept connection; a connection closed before the reply began (an
        idle one the bridge made room with) is opened again and the request sent again."""
        for _ in range(50):
            if holder[0] is None:
                holder[0] = await Conn.open()
            try:
                return await asyncio.wait_for(holder[0].request(method, path, body), 120)
            except Cut as cut:
                holder[0].close()
                holder[0] = None
                if cut.started:
                    raise
                self.counts["closed before reply"] += 1
            except (ConnectionError, OSError):
                if holder[0] is not None:
                    holder[0].close()
                holder[0] = None
                self.counts["closed before reply"] += 1
        raise Failure(f"{path}: no reply after 50 attempts")

    async def worker(self, name, step):
        holder = [None]
        try:
            while self.running():
                try:
                    await step(holder)
                    self.counts[name] += 1
                except (Failure, Cut, AssertionError, asyncio.TimeoutError, ValueError, KeyError) as e:
                    self.fail(f"{name}: {e!r}")
                    if holder[0] is not None:
                        holder[0].close()
                    holder[0] = None
                    await asyncio.sleep(0.5)
        finally:
            if holder[0] is not None:
                holder[0].close()

    # ---- the steps ----

    async def echo(self, holder):
        marker = uuid.uuid4().hex
        status, _, body = await self.call(holder, "POST", "/proxy", {
            "url": f"{self.upstream.url}/echo?marker={marker}&delay_ms={random.choice([0, 0, 5, 50])}",
            "method": "POST", "body": marker})
        if (status, body) != (200, f"echo:{marker}:{marker}".encode()):
            raise Failure(f"echo {marker}: {status} {body[:120]!r}")
        if random.random() < 0.1:
            holder[0].close()
            holder[0] = None

    async def stream_checked(self, holder):
        seed, length = uuid.uuid4().hex, random.choice([65536, 1 << 20, 3 << 20])
        digest = hashlib.sha256()
        if holder[0] is None:
            holder[0] = await Conn.open()
        status, _, _ = await asyncio.wait_for(holder[0].request("POST", "/proxy/stream", {
            "url": f"{self.upstream.url}/stream?seed={seed}&size={length}&chunk={random.choice([1000, 16384, 65536])}"},
            on_piece=digest.update), 300)
        if status != 200 or digest.hexdigest() != stream_digest(seed, length):
            raise Failure(f"stream {seed}: {status}, wrong content")

    async def dying(self, holder):
        mode = random.choice(["chunked", "length", "reset"])
        conn = await Conn.open()
        try:
            await conn.request("POST", "/proxy/stream", {"url": f"{self.upstream.url}/die?after=50000&mode={mode}"})
            raise Failure(f"a stream cut by its upstream ({mode}) ended cleanly")
        except Cut as cut:
            if not cut.started:
                raise Failure(f"stream cut ({mode}) before its head")
        finally:
            conn.close()
        status, _, body = await self.call(holder, "POST", "/proxy", {"url": f"{self.upstream.url}/die?after=50000&mode={mode}"})
        if status != 500 or not json.loads(body)["error"].startswith("proxy read: "):
            raise Failure(f"buffered answer cut ({mode}): {status} {body[:120]!r}")
        await asyncio.sleep(0.2)

    async def files(self, holder):
        marker = uuid.uuid4().hex
        path = f"soak/{marker[:2]}/{marker}.txt"
        status, _, body = await self.call(holder, "POST", "/cmd/fs_write", {"path": path, "content": marker, "chatId": "soak"})
        if status != 200:
            raise Failure(f"fs_write: {status} {body[:120]!r}")
        status, _, body = await self.call(holder, "POST", "/cmd/fs_read", {"path": path, "chatId": "soak"})
        if status != 200 or json.loads(body)["content"] != marker:
            raise Failure(f"fs_read: {status} {body[:120]!r}")

    async def settings(self, holder):
        value = f"http://soak-{uuid.uuid4().hex[:8]}:11434"
        status, _, body = await self.call(holder, "POST", "/cmd/set_ollama_host", {"host": value})
        if status != 200:
            raise Failure(f"set_ollama_host: {status} {body[:120]!r}")
        status, _, body = await self.call(holder, "GET", "/health")
        if status != 200:
            raise Failure(f"health: {status}")

    async def shell(self, holder):
        marker = uuid.uuid4().hex
        status, _, body = await self.call(holder, "POST", "/cmd/shell_execute", {"command": f"echo {marker}"})
        if status != 200 or marker not in json.loads(body)["stdout"]:
            raise Failure(f"shell_execute: {status} {body[:120]!r}")

    async def task(self, holder):
        marker = uuid.uuid4().hex
        kill = random.random() < 0.5
        command = "sleep 600 & sleep 600; wait" if kill else f"echo {marker}"
        status, _, body = await self.call(holder, "POST", "/cmd/shell_task_start", {"command": command})
        if status != 200:
            raise Failure(f"shell_task_start: {status} {body[:120]!r}")
        task_id = json.loads(body)["id"]
        if kill:
            await asyncio.sleep(random.uniform(0, 0.3))
            await self.call(holder, "POST", "/cmd/shell_task_kill", {"id": task_id})
        for _ in range(300):
            status, _, body = await self.call(holder, "POST", "/cmd/shell_task_status", {"id": task_id})
            report = json.loads(body)
            if status != 200:
                raise Failure(f"shell_task_status: {status} {body[:120]!r}")
            if not report["running"]:
                break
            await asyncio.sleep(0.1)
        else:
            raise Failure(f"task {task_id} did not end")
        if not kill and (report["exit_code"] != 0 or marker not in report["output_tail"]):
            raise Failure(f"task {task_id}: {report}")
        if kill and not report["cancelled"]:
            raise Failure(f"task {task_id} not cancelled: {report}")

    async def download(self, holder):
        seed = uuid.uuid4().hex
        # The registry keeps every download id for the life of the process, by design, so the
        # run reuses a few ids (a new start under an id replaces its entry): growth then means
        # a leak, not a longer list.
        turn = self.download_turns[id(holder)] = (self.download_turns[id(holder)] + 1) % 4
        download_id = f"soak-{id(holder)}-{turn}"
        path = os.path.join(self.bridge.home, "soak-downloads", seed)
        status, _, body = await self.call(holder, "POST", "/cmd/download_model_to_path", {
            "url": f"{self.upstream.url}/stream?seed={seed}&size={1 << 20}", "path": path, "id": download_id})
        if status != 200:
            raise Failure(f"download: {status} {body[:120]!r}")
        for _ in range(300):
            status, _, body = await self.call(holder, "POST", "/cmd/download_progress", {})
            entry = json.loads(body)[download_id]
            if entry["status"] not in ("running", "paused"):
                break
            await asyncio.sleep(0.1)
        with open(path, "rb") as f:
            content = f.read()
        os.unlink(path)
        if entry["status"] != "done" or hashlib.sha256(content).hexdigest() != stream_digest(seed, 1 << 20):
            raise Failure(f"download {seed}: {entry}")

    async def loris(self, holder):
        # Holds a connection with a head that never ends, until the bridge closes it.
        reader, writer = await asyncio.open_connection("127.0.0.1", 47711)
        try:
            head = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:47711\r\n" + b"X: " + b"y" * 100
            for i in range(len(head)):
                if not self.running():
                    return
                writer.write(head[i:i + 1])
                await writer.drain()
                try:
                    if not await asyncio.wait_for(reader.read(1), 3):
                        return
                    raise Failure("a request head that never ended was answered")
                except asyncio.TimeoutError:
                    pass
            if self.running():
                raise Failure("a request head that never ended was not closed by the head limit")
        except ConnectionError:
            return
        finally:
            writer.transport.abort()

    # ---- the run ----

    async def sample(self):
        start = time.time()
        while self.running():
            try:
                entry = (round(time.time() - start, 1), rss_kib(self.pid), fd_count(self.pid),
                         len(descendants(self.pid)))
            except OSError:
                self.fail("the bridge is gone")
                return
            self.samples.append(entry)
            print(f"[soak] t={entry[0]}s rss_kib={entry[1]} fds={entry[2]} children={entry[3]} "
                  f"done={dict(self.counts)}", flush=True)
            await asyncio.sleep(SAMPLE_EVERY)

    async def run(self):
        plan = ([("echo", self.echo)] * 40 + [("stream", self.stream_checked)] * 8 + [("dying", self.dying)] * 2 +
                [("files", self.files)] * 4 + [("settings", self.settings)] * 2 + [("shell", self.shell)] * 2 +
                [("task", self.task)] * 6 + [("download", self.download)] * 2 + [("loris", self.loris)] * 20)
        # SOAK_ONLY=echo,stream runs only those steps (to find which one a growth comes from).
        only = [name for name in os.environ.get("SOAK_ONLY", "").split(",") if name]
        if only:
            plan = [(name, step) for name, step in plan if name in only]
        workers = [asyncio.create_task(self.worker(name, step)) for name, step in plan]
        await asyncio.gather(self.sample(), *workers)

    def check(self):
        baseline_fds = self.baseline_fds
        quiet = wait_until(lambda: not descendants(self.pid) and fd_count(self.pid) <= baseline_fds + FD_GROWTH, 60)
        final = (rss_kib(self.pid), fd_count(self.pid), len(descendants(self.pid)))
        print(f"[soak] after the load: rss_kib={final[0]} fds={final[1]} children={final[2]} "
              f"counts={dict(self.counts)}", flush=True)
        problems = list(self.failures)
        if not quiet:
            problems.append(f"left behind: fds {final[1]} (started with {baseline_fds}), children {final[2]}")
        if self.bridge.process.poll() is not None:
            problems.append(f"the bridge exited with {self.bridge.process.returncode}")
        if len(self.samples) >= 10:
            fifth = len(self.samples) // 5
            early = max(s[1] for s in self.samples[fifth:2 * fifth])
            late = max(s[1] for s in self.samples[-fifth:])
            print(f"[soak] rss_kib early={early} late={late} bound={early + RSS_GROWTH_KIB}", flush=True)
            if late > early + RSS_GROWTH_KIB:
                problems.append(f"memory grew from {early} KiB to {late} KiB")
            early_fds = max(s[2] for s in self.samples[fifth:2 * fifth])
            late_fds = max(s[2] for s in self.samples[-fifth:])
            if late_fds > 2 * early_fds + FD_GROWTH:
                problems.append(f"descriptors grew from {early_fds} to {late_fds}")
        for name in ["echo", "stream", "files", "task", "download"]:
            if self.counts[name] == 0 and not os.environ.get("SOAK_ONLY"):
                problems.append(f"no {name} step completed")
        return problems

    def close(self):
        self.bridge.cleanup()
        self.upstream.close()


def main():
    soak = Soak()
    try:
        asyncio.run(soak.run())
        problems = soak.check()
    finally:
        soak.close()
    for problem in problems:
        print(f"[soak] FAIL: {problem}", flush=True)
    print(f"[soak] {'FAILED' if problems else 'passed'} after {SECONDS} s", flush=True)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
