"""A local stand-in for the back-ends behind the forwarding routes."""

import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


# The pieces /pieces is sent in: single bytes, odd sizes and blocks larger than any one read.
PIECE_SIZES = [1, 7, 4096, 1, 65536, 300_000, 13, 1_000_000, 2, 131_072, 131_073, 5, 250_000] * 3


def pieces_body():
    """The bytes of /pieces: a pattern that shows any byte lost, doubled or moved."""
    total = sum(PIECE_SIZES)
    return (bytes(range(251)) * (total // 251 + 1))[:total]


class FakeBackend:
    """Routes: /echo (the request as JSON), /status/<n>, /bare (no Content-Type),
    /ndjson?lines=N&gap_ms=M (lines sent with pauses), /big?mib=N (a large body; big_written
    counts its bytes as they are written, big_sent once it ends), /pieces (pieces_body() sent
    chunked in pieces of mixed sizes, some with pauses between), /latin1 (ISO-8859-1 text),
    /redirect?to=URL, /no-content?status=204|304, /informational (100 and 103 before a 200,
    or before the end with final=none),
    /switch (an unasked-for 101)."""

    def __init__(self):
        self.requests = []
        backend = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _reply(self, status, body, content_type="application/json", extra=()):
                data = body if isinstance(body, bytes) else json.dumps(body).encode()
                self.send_response(status)
                if content_type:
                    self.send_header("Content-Type", content_type)
                for name, value in extra:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _query(self):
                from urllib.parse import parse_qs, urlparse
                return {k: v[0] for k, v in parse_qs(urlparse(self.path).query).items()}

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                backend.requests.append((self.command, self.path, self.headers, body))
                path = self.path.split("?")[0]
                q = self._query()
                if path == "/echo":
                    self._reply(200, {"method": self.command, "body": body.decode("utf-8", "replace"),
                                      "content_type": self.headers.get_all("Content-Type") or [],
                                      "x_test": self.headers.get_all("X-Test") or []},
                                extra=[("X-Upstream", "1")])
                elif path.startswith("/status/"):
                    self._reply(int(path.split("/")[2]), {"error": "from backend"})
                elif path == "/bare":
                    self._reply(200, b"raw bytes", content_type=None)
                elif path == "/latin1":
                    self._reply(200, "café".encode("latin-1"), content_type="text/plain; charset=ISO-8859-1")
                elif path == "/ndjson":
                    self.send_response(200)
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    try:
                        for i in range(int(q.get("lines", 3))):
                            line = (json.dumps({"i": i, "t": time.time()}) + "\n").encode()
                            self.wfile.write(b"%x\r\n%s\r\n" % (len(line), line))
                            self.wfile.flush()
                            time.sleep(int(q.get("gap_ms", 10)) / 1000)
                        self.wfile.write(b"0\r\n\r\n")
                    except (BrokenPipeError, ConnectionResetError):
                        pass
                elif path == "/big":
                    size = int(q.get("mib", 8)) * 1024 * 1024
                    backend.big_sent = backend.big_written = 0
                    self.send_response(200)
                    self.send_header("Content-Type", "application/octet-stream")
                    self.send_header("Content-Length", str(size))
                    self.end_headers()
                    chunk = b"x" * 65536
                    sent = 0
                    try:
                        while sent < size:
                            self.wfile.write(chunk)
                            sent += len(chunk)
                            backend.big_written = sent
                    except (BrokenPipeError, ConnectionResetError):
                        pass
                    backend.big_sent = sent
                elif path == "/pieces":
                    self.send_response(200)
                    self.send_header("Content-Type", "application/octet-stream")
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    data, offset = pieces_body(), 0
                    for size in PIECE_SIZES:
                        part = data[offset:offset + size]
                        offset += size
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                        self.wfile.flush()
                        if size < 100:
                            time.sleep(0.002)
                    self.wfile.write(b"0\r\n\r\n")
                elif path == "/no-content":
                    # A 204 or 304 as RFC 9110 has it: no body (a 304 may name the length it
                    # would have had).
                    status = int(q.get("status", 204))
                    self.send_response(status)
                    if status == 304:
                        self.send_header("Content-Length", "5")
                        self.send_header("ETag", '"v1"')
                    self.end_headers()
                elif path == "/informational":
                    # Interim answers before the final one.
                    self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n"
                                     b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n")
                    self.wfile.flush()
                    if q.get("final") == "none":
                        self.close_connection = True
                    else:
                        self._reply(200, b"final", content_type="text/plain")
                elif path == "/switch":
                    # A switch to another protocol that nobody asked for, then bytes of that protocol.
                    self.wfile.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\n"
                                     b"Connection: Upgrade\r\n\r\nnot http at all\n")
                    self.wfile.flush()
                    self.close_connection = True
                elif path == "/redirect":
                    self._reply(302, b"", extra=[("Location", q["to"])])
                else:
                    self._reply(404, {"error": "no route"})

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _handle

        self.big_sent = 0
        self.big_written = 0
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
