"""A local stand-in for an upstream that stops in the middle of a transfer, and for one that has
far more to send than anyone reads. Each connection is recorded: what it asked for, when the
peer (the bridge) closed it, and how many body bytes it took.

Routes:
  /silent            reads the request and never answers
  /head?framing=F    answers a head and a first piece of body, then nothing more: F "chunked"
                     (no last chunk ever comes) or "length" (Content-Length promises 1 GiB)
  /stream?seed=S&size=N
                     200 with Content-Length N, load_upstream.stream_content(S, N); the bytes
                     the kernel has taken are counted in the connection's `sent`
  /answer            a small whole answer, and the connection closed (to warm the bridge up)

One thread runs an asyncio loop; it listens on 127.0.0.1 and on any other local address it is
given (an address added to `lo` in the test's network namespace)."""

import asyncio
import socket
import threading
import time
from urllib.parse import parse_qs, urlparse

from load_upstream import stream_block

FIRST_PIECE = b"first piece\n"


class Connection:
    def __init__(self):
        self.target = None          # the request target, once its head has been read
        self.closed_at = None       # when the bridge closed (or reset) it
        self.sent = 0               # body bytes the kernel has taken

    def query(self):
        return {k: v[0] for k, v in parse_qs(urlparse(self.target or "").query).items()}


class StallingUpstream:
    def __init__(self, addresses=("127.0.0.1",)):
        self.connections = []
        self._lock = threading.Lock()
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._addresses = list(addresses)
        self.ports = {}
        self._servers = []
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("the stand-in upstream did not start")

    def url(self, address="127.0.0.1"):
        return f"http://{address}:{self.ports[address]}"

    def _run(self):
        asyncio.set_event_loop(self._loop)
        for address in self._addresses:
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((address, 0))
            self.ports[address] = sock.getsockname()[1]
            self._servers.append(self._loop.run_until_complete(
                asyncio.start_server(self._serve, sock=sock, backlog=4096)))
        self._ready.set()
        self._loop.run_forever()

    def close(self):
        def stop():
            for server in self._servers:
                server.close()
            for task in asyncio.all_tasks(self._loop):
                task.cancel()
            self._loop.stop()
        self._loop.call_soon_threadsafe(stop)
        self._thread.join(10)

    # ---- what tests read ----

    def matching(self, marker):
        """The connections whose request target holds `marker`."""
        with self._lock:
            return [c for c in self.connections if c.target and marker in c.target]

    def open_count(self):
        with self._lock:
            return sum(1 for c in self.connections if c.closed_at is None)

    # ---- serving ----

    async def _serve(self, reader, writer):
        record = Connection()
        with self._lock:
            self.connections.append(record)
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            record.target = head.split(b" ", 2)[1].decode("latin-1")
            url = urlparse(record.target)
            q = record.query()
            if url.path == "/answer":
                # Closed after it, so that no later request finds this connection kept for reuse.
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
                             b"Connection: close\r\n\r\nok")
            elif url.path == "/head":
                if q.get("framing") == "length":
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                 b"Content-Length: %d\r\n\r\n%s" % (1 << 30, FIRST_PIECE))
                else:
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                 b"Transfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n"
                                 % (len(FIRST_PIECE), FIRST_PIECE))
            elif url.path == "/stream":
                await self._stream(writer, record, q.get("seed", ""), int(q.get("size", 0)))
            elif url.path != "/silent":
                writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            await writer.drain()
            # Whatever else comes is read and dropped; the end of it is the bridge letting go.
            while await reader.read(65536):
                pass
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError, OSError):
            pass
        except asyncio.CancelledError:
            return
        record.closed_at = time.monotonic()
        writer.transport.abort()

    @staticmethod
    async def _stream(writer, record, seed, size):
        # The content is its seed's 64 KiB block over and over: written a block at a time, it is
        # never held whole, however many streams run at once.
        block = stream_block(seed)
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     b"Content-Length: %d\r\n\r\n" % size)
        # Nothing waits in the transport's own buffer: what `sent` counts, the kernel has taken.
        writer.transport.set_write_buffer_limits(high=0)
        await writer.drain()
        for at in range(0, size, len(block)):
            piece = block[:size - at]
            writer.write(piece)
            await writer.drain()
            record.sent += len(piece)
