"""A stand-in for the cloud service on loopback: registration and the key set, plus tokens
signed with an Ed25519 key made by the openssl command-line tool."""

import base64
import json
import os
import subprocess
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ISSUER = "app.nimo.example"


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class SigningKey:
    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="fake-cloud-key-")
        self.pem = os.path.join(self.folder, "key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", self.pem], check=True)
        der = subprocess.run(["openssl", "pkey", "-in", self.pem, "-pubout", "-outform", "DER"],
                             check=True, capture_output=True).stdout
        self.public_raw = der[-32:]

    def jwk_x(self):
        return b64url(self.public_raw)

    def sign(self, message: bytes) -> bytes:
        data = os.path.join(self.folder, "msg")
        with open(data, "wb") as f:
            f.write(message)
        return subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", self.pem, "-in", data],
                              check=True, capture_output=True).stdout

    def token(self, claims, header=None):
        head = b64url(json.dumps(header or {"alg": "EdDSA", "typ": "JWT"}).encode())
        body = b64url(json.dumps(claims).encode())
        signing_input = f"{head}.{body}".encode()
        return f"{head}.{body}.{b64url(self.sign(signing_input))}"


class FakeCloud:
    """Answers POST /api/bridges/register and GET /.well-known/jwks.json (any query) as
    configured; a request of a path (with its query) listed in `redirects` answers with a
    redirect to its Location instead: 302 to a GET, 307 to a POST (which keeps the method and
    the body)."""

    def __init__(self, bridge_id="br_e2e", pairing_code="PAIR-123456"):
        self.key = SigningKey()
        self.register_reply = (200, {"bridge_id": bridge_id, "pairing_code": pairing_code})
        self.jwks_reply = None  # None: the key above
        self.redirects = {}  # path -> Location
        self.requests = []
        cloud = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _send(self, status, body):
                data = body if isinstance(body, bytes) else json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _redirect(self, status):
                self.send_response(status)
                self.send_header("Location", cloud.redirects[self.path])
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                cloud.requests.append(("POST", self.path, self.rfile.read(length)))
                if self.path in cloud.redirects:
                    self._redirect(307)
                elif self.path.split("?")[0] == "/api/bridges/register":
                    self._send(*cloud.register_reply)
                else:
                    self._send(404, {"error": "not found"})

            def do_GET(self):
                cloud.requests.append(("GET", self.path, b""))
                if self.path in cloud.redirects:
                    self._redirect(302)
                elif self.path.split("?")[0] == "/.well-known/jwks.json":
                    reply = cloud.jwks_reply or {"keys": [{"kty": "OKP", "crv": "Ed25519", "x": cloud.key.jwk_x()}]}
                    self._send(200, reply)
                else:
                    self._send(404, {"error": "not found"})

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def token(self, audience="br_e2e", **overrides):
        claims = {"sub": "user-1", "aud": audience, "iss": ISSUER, "exp": int(time.time()) + 600,
                  "scopes": ["bridge"]}
        claims.update(overrides)
        return self.key.token(claims)

    def close(self):
        self.server.shutdown()
        self.server.server_close()
