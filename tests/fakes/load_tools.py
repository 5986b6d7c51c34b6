"""Tools for load and fault tests: sizes from the environment, a small asyncio HTTP/1.1 client
that talks to the bridge over raw sockets, and what /proc tells about a process."""

import asyncio
import json
import os
import resource
import time

from bridge_process import status_kib

HOST = "127.0.0.1"
PORT = 47711


def size(name, short):
    """A test size: the environment variable `name` when set (the soak run), else `short`."""
    value = os.environ.get(name)
    return int(value) if value else short


def raise_nofile(wanted):
    """Raises this process's descriptor limit to at least `wanted` (up to the hard limit) and
    returns the soft limit now in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


# ---- /proc ----

def rss_kib(pid):
    return status_kib(pid, "VmRSS") or 0


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def socket_count(pid):
    count = 0
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:"):
                count += 1
        except OSError:
            pass
    return count


def _stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    # The command name sits in parentheses and may hold spaces.
    rest = text[text.rindex(")") + 2:].split()
    return {"state": rest[0], "ppid": int(rest[1]), "pgrp": int(rest[2])}


def processes():
    """Every live process as pid -> {state, ppid, pgrp}."""
    found = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                found[int(name)] = _stat(name)
            except (OSError, ValueError):
                pass
    return found


def descendants(pid):
    """Processes below `pid` (children, grandchildren, ...), as pid -> stat."""
    table = processes()
    below, frontier = {}, [pid]
    while frontier:
        parent = frontier.pop()
        for child, stat in table.items():
            if stat["ppid"] == parent and child not in below:
                below[child] = stat
                frontier.append(child)
    return below


def wait_until(predicate, timeout, step=0.1):
    deadline = time.time() + timeout
    while True:
        value = predicate()
        if value or time.time() > deadline:
            return value
        time.sleep(step)


def warm_up(requests=64):
    """Sequential requests on new connections, so that every connection thread of the bridge
    has made its descriptors (they are made on first use) before a test counts them."""
    import http.client
    for _ in range(requests):
        conn = http.client.HTTPConnection(HOST, PORT, timeout=30)
        try:
            conn.request("GET", "/health")
            conn.getresponse().read()
        finally:
            conn.close()


# ---- HTTP/1.1 over asyncio ----

class Cut(Exception):
    """The connection ended before a whole reply arrived; `started` tells whether any byte of
    the reply had been received."""

    def __init__(self, started, detail=""):
        super().__init__(f"connection cut ({'after' if started else 'before'} the reply began) {detail}")
        self.started = started


class Conn:
    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer

    @classmethod
    async def open(cls, timeout=30):
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection(HOST, PORT, limit=1 << 22), timeout)
        return cls(reader, writer)

    def close(self):
        try:
            self.writer.transport.abort()
        except Exception:
            pass

    async def send(self, method, path, body=None, headers=None):
        data = b"" if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        lines = [f"{method} {path} HTTP/1.1", f"Host: {HOST}:{PORT}"]
        if body is not None:
            lines.append("Content-Type: application/json")
            lines.append(f"Content-Length: {len(data)}")
        for name, value in (headers or {}).items():
            lines.append(f"{name}: {value}")
        self.writer.write(("\r\n".join(lines) + "\r\n\r\n").encode() + data)
        await self.writer.drain()

    async def reply(self, on_piece=None):
        """Reads one reply: (status, headers, body). `on_piece(bytes)` receives the body as it
        arrives instead of collecting it (the returned body is then empty)."""
        started = False
        try:
            first = await self.reader.readuntil(b"\r\n")
            started = True
            rest = await self.reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, ConnectionError) as e:
            raise Cut(started or bool(getattr(e, "partial", b"")), repr(e)) from None
        status = int(first.split()[1])
        headers = {}
        for line in rest.decode("latin-1").split("\r\n"):
            if ":" in line:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
        body = bytearray()
        take = on_piece or body.extend
        try:
            if headers.get("transfer-encoding", "").lower() == "chunked":
                while True:
                    size_line = await self.reader.readuntil(b"\r\n")
                    length = int(size_line.split(b";")[0], 16)
                    if length == 0:
                        await self.reader.readuntil(b"\r\n")
                        break
                    take(await self.reader.readexactly(length))
                    await self.reader.readexactly(2)
            elif "content-length" in headers:
                left = int(headers["content-length"])
                while left:
                    piece = await self.reader.read(min(left, 1 << 16))
                    if not piece:
                        raise asyncio.IncompleteReadError(b"", left)
                    take(piece)
                    left -= len(piece)
            else:
                while piece := await self.reader.read(1 << 16):
                    take(piece)
        except (asyncio.IncompleteReadError, ConnectionError, ValueError) as e:
            raise Cut(True, repr(e)) from None
        return status, headers, bytes(body)

    async def request(self, method, path, body=None, headers=None, on_piece=None):
        await self.send(method, path, body, headers)
        return await self.reply(on_piece)
