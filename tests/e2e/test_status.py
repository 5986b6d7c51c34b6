"""The real bridge's status page routes: the three files and the report."""

import http.server
import json
import os
import threading
import unittest

from bridge_process import Bridge, curl


class FakeOllama(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200 if self.path == "/api/version" else 404)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(b'{"version":"0.0.0"}')

    def log_message(self, *args):
        pass


class StatusRoutesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ollama = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeOllama)
        threading.Thread(target=cls.ollama.serve_forever, daemon=True).start()
        cls.bridge = Bridge(env={"OLLAMA_HOST": f"127.0.0.1:{cls.ollama.server_port}"})

    @classmethod
    def tearDownClass(cls):
        cls.bridge.cleanup()
        cls.ollama.shutdown()
        cls.ollama.server_close()

    def test_assets_are_served_from_memory_and_cached(self):
        index = curl("/ui")
        self.assertEqual(index.status, 200)
        self.assertEqual(curl("/ui/").body, index.body)
        self.assertIn(b'<script src="/ui/script.js" defer>', index.body)
        for path, content_type in [
            ("/ui", "text/html; charset=utf-8"),
            ("/ui/style.css", "text/css; charset=utf-8"),
            ("/ui/script.js", "application/javascript; charset=utf-8"),
        ]:
            for method in ("GET", "HEAD"):
                reply = curl(path, method=method)
                self.assertEqual(reply.status, 200, (path, method))
                self.assertEqual(reply.header("content-type"), content_type, (path, method))
                self.assertEqual(reply.header("cache-control"), "public, max-age=86400", (path, method))
                if method == "HEAD":
                    self.assertEqual(reply.body, b"")

    def test_report(self):
        reply = curl("/ui/status")
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.header("content-type"), "application/json")
        self.assertTrue(reply.body.startswith(b'{"backends":['), reply.body[:80])
        report = reply.json()
        ollama = report["backends"][0]
        self.assertEqual(ollama["id"], "ollama")
        self.assertEqual(ollama["state"], "running")
        self.assertEqual(ollama["port"], self.ollama.server_port)
        self.assertEqual(report["bridge"]["version"], "0.1.0")
        self.assertEqual(report["pairing"]["cloud_host"], "http://127.0.0.1:9")
        # The registration failed, so the identity has no bridge id: not paired.
        self.assertFalse(report["pairing"]["paired"])
        self.assertTrue(
            os.path.exists(os.path.join(self.bridge.home, ".local", "share", "tavra", "state.json"))
        )
        self.assertEqual(json.loads(curl("/ui/status").body)["system"][0]["detail"], "v0.1.0")


if __name__ == "__main__":
    unittest.main()
