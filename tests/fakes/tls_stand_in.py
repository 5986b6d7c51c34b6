"""A public HTTPS site played on this machine: a certificate authority made for the test, a
certificate for the site's real name, and a proxy that tunnels every CONNECT to the local site,
whatever host it names. The bridge reaches the outside only through its proxy, so the proxy is
what maps the site's host to the stand-in, and no byte can leave the machine. The bridge trusts
the authority through a private trust store: a bind mount over the system's CA bundle in a mount
namespace of its own."""

import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


class Authority:
    """A CA and one server certificate for `names`, in a folder of their own."""

    def __init__(self, names):
        self.folder = tempfile.mkdtemp(prefix="bridge-tls-")
        self.bundle = os.path.join(self.folder, "ca.pem")
        self.cert = os.path.join(self.folder, "site.pem")
        self.key = os.path.join(self.folder, "site.key")
        ca_key = os.path.join(self.folder, "ca.key")
        request = os.path.join(self.folder, "site.csr")
        extensions = os.path.join(self.folder, "site.ext")
        with open(extensions, "w") as f:
            f.write("subjectAltName=" + ",".join(f"DNS:{name}" for name in names) + "\n")
        for command in (
            ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", self.bundle,
             "-days", "2", "-subj", "/CN=bridge test authority"],
            ["req", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key, "-out", request,
             "-subj", f"/CN={names[0]}"],
            ["x509", "-req", "-in", request, "-CA", self.bundle, "-CAkey", ca_key, "-CAcreateserial",
             "-out", self.cert, "-days", "2", "-extfile", extensions],
        ):
            subprocess.run(["openssl", *command], check=True, capture_output=True, timeout=60)

    def server_context(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, self.key)
        return context

    def launcher(self):
        """Runs a command in a mount namespace of its own where this authority is the only CA of
        the system bundle; skips the test where that cannot be made (it needs root)."""
        launcher = ["unshare", "-m", "sh", "-c", f'mount --bind "$0" {SYSTEM_BUNDLE} && exec "$@"',
                    self.bundle]
        try:
            done = subprocess.run(launcher + ["cat", SYSTEM_BUNDLE], capture_output=True, timeout=10)
        except (OSError, subprocess.TimeoutExpired) as error:
            raise unittest.SkipTest(f"cannot run unshare: {error}")
        with open(self.bundle, "rb") as f:
            if done.returncode != 0 or done.stdout != f.read():
                raise unittest.SkipTest("a private trust store cannot be made (needs root and unshare -m): "
                                        + done.stderr.decode(errors="replace").strip())
        return launcher

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)


class Tunnel:
    """An HTTP proxy that answers every CONNECT by tunnelling to 127.0.0.1:`port`; `targets`
    lists the host:port each CONNECT named."""

    def __init__(self, port):
        self.port_behind = port
        self.targets = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        with client:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
            words = head.split(b"\r\n", 1)[0].split(b" ")
            if words[0] != b"CONNECT":
                client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            self.targets.append(words[1].decode())
            with socket.create_connection(("127.0.0.1", self.port_behind)) as site:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                back = threading.Thread(target=self._pump, args=(site, client), daemon=True)
                back.start()
                self._pump(client, site)
                back.join(30)

    @staticmethod
    def _pump(source, sink):
        try:
            while chunk := source.recv(65536):
                sink.sendall(chunk)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.listener.close()
