"""A local stand-in for a download server whose answer stops at a chosen place until the test lets
it go, and then finishes as if nothing had happened. Each connection notes when it stalled and
when the peer (the bridge) closed it, whatever the server was doing at the time.

Routes (the query is free, so that each download can tell its own connection apart):
  /before-head     reads the request and answers nothing until released; then the whole answer
  /mid-body        a head with Content-Length and the first MID_BODY_SENT bytes; the rest once
                   released
  /before-end      a chunked body sent slowly, a chunk at a time; the last chunk (the body's end)
                   once released

Every body is body_bytes(0, BODY_SIZE). One thread accepts on 127.0.0.1; each connection is
served on a thread of its own, with one more thread that reads until the peer closes."""

import socket
import threading
import time
from urllib.parse import urlparse

BODY_SIZE = 64 * 1024
MID_BODY_SENT = 16 * 1024
CHUNK = 8 * 1024
CHUNK_GAP = 0.025
# What each route has sent of the body by the time it stalls.
SENT_BEFORE_STALL = {"/before-head": 0, "/mid-body": MID_BODY_SENT, "/before-end": BODY_SIZE}
# How long a stalled answer waits for release before it goes on by itself.
RELEASE_LIMIT = 30


def body_bytes(start, count):
    """Bytes [start, start + count) of every body: the offset of each byte, cycling through 251
    values, so a piece that is lost or doubled shows."""
    return bytes((i % 251) for i in range(start, start + count))


class Connection:
    def __init__(self):
        self.target = None
        self.stalled = threading.Event()
        self.released = threading.Event()
        self.closed = threading.Event()
        self.closed_at = None  # time.monotonic() when the peer closed (or reset) the connection

    def path(self):
        return urlparse(self.target or "").path


class HeldAnswerUpstream:
    def __init__(self):
        self.connections = []
        self._lock = threading.Lock()
        self._threads = []
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self.port = self._listener.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._closing = False
        self._acceptor = threading.Thread(target=self._accept, daemon=True)
        self._acceptor.start()

    # ---- what tests use ----

    def matching(self, marker):
        """The connections whose request target holds `marker`."""
        with self._lock:
            return [c for c in self.connections if c.target and marker in c.target]

    def close(self):
        self._closing = True
        with self._lock:
            connections = list(self.connections)
        for connection in connections:
            connection.released.set()
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        self._acceptor.join(10)
        for thread in self._threads:
            thread.join(10)

    # ---- serving ----

    def _accept(self):
        while not self._closing:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            record = Connection()
            with self._lock:
                self.connections.append(record)
            thread = threading.Thread(target=self._serve, args=(sock, record), daemon=True)
            self._threads.append(thread)
            thread.start()

    @staticmethod
    def _watch(sock, record):
        try:
            while sock.recv(65536):
                pass
        except OSError:
            pass
        record.closed_at = time.monotonic()
        record.closed.set()

    def _serve(self, sock, record):
        with sock:
            head = b""
            while b"\r\n\r\n" not in head:
                data = sock.recv(65536)
                if not data:
                    return
                head += data
            record.target = head.split(b" ", 2)[1].decode("latin-1")
            watcher = threading.Thread(target=self._watch, args=(sock, record), daemon=True)
            watcher.start()
            try:
                self._answer(sock, record)
            except OSError:
                pass  # the bridge went away; the watcher has noted when
            watcher.join(RELEASE_LIMIT)

    @staticmethod
    def _answer(sock, record):
        path = record.path()
        length_head = (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                       b"Content-Length: %d\r\nConnection: close\r\n\r\n" % BODY_SIZE)
        if path == "/before-head":
            record.stalled.set()
            record.released.wait(RELEASE_LIMIT)
            sock.sendall(length_head + body_bytes(0, BODY_SIZE))
        elif path == "/mid-body":
            sock.sendall(length_head + body_bytes(0, MID_BODY_SENT))
            record.stalled.set()
            record.released.wait(RELEASE_LIMIT)
            sock.sendall(body_bytes(MID_BODY_SENT, BODY_SIZE - MID_BODY_SENT))
        elif path == "/before-end":
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
            for at in range(0, BODY_SIZE, CHUNK):
                sock.sendall(b"%x\r\n%s\r\n" % (CHUNK, body_bytes(at, CHUNK)))
                time.sleep(CHUNK_GAP)
            record.stalled.set()
            record.released.wait(RELEASE_LIMIT)
            sock.sendall(b"0\r\n\r\n")
        else:
            sock.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                         b"Connection: close\r\n\r\n")
