"""A local stand-in for a back-end that takes many connections at once (asyncio, one thread).

Routes:
  /echo?marker=M&delay_ms=D  200 after D ms, body "echo:M:" followed by the request body
  /stream?seed=S&size=N&chunk=C&gap_ms=G
                             200 chunked, `stream_content(S, N)` in pieces of C bytes with a
                             pause of G ms between pieces
  /die?after=N&mode=M        sends a head and N body bytes, then drops the connection:
                             M "chunked" (no last chunk), "length" (Content-Length promises twice
                             as much) or "reset" (an RST instead of a clean close)
Anything else is 404. `seen` counts the markers of /echo; `open_connections` is the number of
client connections the stand-in holds right now.
"""

import asyncio
import collections
import hashlib
import socket
import struct
import threading
from urllib.parse import parse_qs, urlparse


def stream_block(seed):
    """64 KiB of bytes that belong to one seed."""
    return hashlib.sha256(seed.encode()).digest() * 2048


def stream_content(seed, size):
    block = stream_block(seed)
    whole, rest = divmod(size, len(block))
    return block * whole + block[:rest]


def stream_digest(seed, size):
    return hashlib.sha256(stream_content(seed, size)).hexdigest()


class LoadUpstream:
    def __init__(self):
        self.seen = collections.Counter()
        self.open_connections = 0
        self.streams_finished = 0
        self._lock = threading.Lock()
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        self._ready.wait(10)
        self.url = f"http://127.0.0.1:{self.port}"

    def _run(self):
        asyncio.set_event_loop(self._loop)
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", 0))
        self.port = sock.getsockname()[1]
        self._server = self._loop.run_until_complete(
            asyncio.start_server(self._serve, sock=sock, backlog=4096, limit=1 << 20))
        self._ready.set()
        self._loop.run_forever()

    def close(self):
        def stop():
            self._server.close()
            self._loop.stop()
        self._loop.call_soon_threadsafe(stop)
        self._thread.join(10)

    async def _serve(self, reader, writer):
        with self._lock:
            self.open_connections += 1
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                method, target, _ = lines[0].split(" ", 2)
                headers = {}
                for line in lines[1:]:
                    if ":" in line:
                        name, _, value = line.partition(":")
                        headers[name.strip().lower()] = value.strip()
                body = b""
                if int(headers.get("content-length", "0")):
                    body = await reader.readexactly(int(headers["content-length"]))
                keep = await self._route(method, target, body, writer)
                if not keep or headers.get("connection", "").lower() == "close":
                    break
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
            pass
        finally:
            with self._lock:
                self.open_connections -= 1
            try:
                writer.close()
            except Exception:
                pass

    async def _route(self, method, target, body, writer):
        url = urlparse(target)
        q = {k: v[0] for k, v in parse_qs(url.query).items()}
        if url.path == "/echo":
            marker = q.get("marker", "")
            with self._lock:
                self.seen[marker] += 1
            if int(q.get("delay_ms", 0)):
                await asyncio.sleep(int(q["delay_ms"]) / 1000)
            data = b"echo:" + marker.encode() + b":" + body
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s"
                         % (len(data), data))
            await writer.drain()
            return True
        if url.path == "/stream":
            size = int(q.get("size", 65536))
            chunk = int(q.get("chunk", 16384))
            gap = int(q.get("gap_ms", 0)) / 1000
            content = memoryview(stream_content(q.get("seed", ""), size))
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n")
            for at in range(0, size, chunk):
                piece = content[at:at + chunk]
                writer.write(b"%x\r\n" % len(piece))
                writer.write(piece)
                writer.write(b"\r\n")
                await writer.drain()
                if gap:
                    await asyncio.sleep(gap)
            writer.write(b"0\r\n\r\n")
            await writer.drain()
            with self._lock:
                self.streams_finished += 1
            return True
        if url.path == "/die":
            after = int(q.get("after", 65536))
            mode = q.get("mode", "chunked")
            if mode == "chunked":
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             b"Transfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n" % (after, b"d" * after))
            else:
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             b"Content-Length: %d\r\n\r\n%s" % (after * 2, b"d" * after))
            await writer.drain()
            await asyncio.sleep(0.2)
            if mode == "reset":
                sock = writer.get_extra_info("socket")
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            writer.transport.abort() if mode == "reset" else writer.close()
            return False
        writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        await writer.drain()
        return True
