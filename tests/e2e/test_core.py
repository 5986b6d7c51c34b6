"""The real bridge on its real port: health, routing, the host and origin gate, start-up errors."""

import json
import os
import re
import shutil
import socket
import tempfile
import unittest

from bridge_process import Bridge, BridgeTest, curl, port_open

WEB_APP = "https://app.nimo.example"


class ServingTest(BridgeTest):
    def test_health(self):
        reply = curl("/health")
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.header("content-type"), "application/json")
        body = reply.body.decode()
        self.assertRegex(
            body,
            r'^\{"status":"ok","version":"0\.1\.0","bridge_id":"bridge-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-'
            r'[89ab][0-9a-f]{3}-[0-9a-f]{12}","uptime_secs":\d+\}$',
        )

    def test_head_has_headers_without_body(self):
        reply = curl("/health", method="HEAD")
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.header("content-type"), "application/json")
        self.assertEqual(reply.body, b"")

    def test_unknown_path_and_wrong_method(self):
        missing = curl("/nothing/here", headers={"Origin": WEB_APP})
        self.assertEqual(missing.status, 404)
        self.assertEqual(missing.body, b"")
        self.assertEqual(missing.header("access-control-allow-origin"), WEB_APP)
        self.assertEqual(curl("/health", method="POST").status, 405)

    def test_preflight_is_answered_before_routing(self):
        reply = curl(
            "/cmd/anything",
            method="OPTIONS",
            headers={"Origin": WEB_APP, "Access-Control-Request-Method": "POST",
                     "Access-Control-Request-Headers": "authorization,content-type"},
        )
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.header("access-control-allow-origin"), WEB_APP)
        self.assertEqual(reply.header("access-control-allow-methods"), "GET,POST,OPTIONS")
        self.assertEqual(reply.body, b"")

    def test_foreign_origin_and_host_are_refused(self):
        evil = curl("/health", headers={"Origin": "https://evil.example"})
        self.assertEqual((evil.status, evil.body), (403, b""))
        rebinding = curl("/health", host="attacker.example:47711")
        self.assertEqual((rebinding.status, rebinding.body), (403, b""))
        self.assertEqual(curl("/health", host="localhost:47711").status, 200)

    def test_keep_alive_serves_several_requests(self):
        reply = curl("/health", extra=["--next", "http://127.0.0.1:47711/health"])
        self.assertEqual(reply.status, 200)

    def test_idle_connection_does_not_block_others(self):
        idle = [socket.create_connection(("127.0.0.1", 47711)) for _ in range(20)]
        try:
            self.assertEqual(curl("/health").status, 200)
        finally:
            for s in idle:
                s.close()

    def test_malformed_request_gets_400(self):
        with socket.create_connection(("127.0.0.1", 47711), timeout=5) as s:
            s.sendall(b"GARBAGE\r\n\r\n")
            data = s.recv(4096)
        self.assertTrue(data.startswith(b"HTTP/1.1 400"), data)


class StartupTest(unittest.TestCase):
    def test_log_lines_in_json(self):
        with Bridge(env={"NIMO_LOG_FORMAT": "JSON"}) as bridge:
            line = [l for l in bridge.stdout().splitlines() if "listening" in l][0]
            self.assertRegex(
                line,
                r'^\{"timestamp":"[^"]+Z","level":"INFO","fields":\{"message":"nimo-bridge listening on '
                r'http://127\.0\.0\.1:47711"\},"target":"nimo_bridge"\}$',
            )

    def test_port_taken_is_a_startup_error(self):
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("127.0.0.1", 47711))
        blocker.listen()
        try:
            bridge = Bridge(wait=False)
            try:
                self.assertEqual(bridge.wait_exit(), 1)
                self.assertRegex(bridge.stderr(), r"^Error: Address already in use \(os error 98\)\n$")
                self.assertNotIn("listening", bridge.stdout())
            finally:
                bridge.cleanup()
        finally:
            blocker.close()

    def test_a_config_file_that_does_not_parse_gives_the_defaults_and_a_warning(self):
        cases = [
            # A byte-order mark is not JSON, however good the rest.
            (b'\xef\xbb\xbf{"onboarding_done": true}',
             "parse error at line 1, column 1: syntax error while parsing value - a byte order mark is not JSON"),
            (b'{"onboarding_done": true,\n "comfy_port": 70000}',
             "invalid value: integer `70000`, expected u16 at line 2 column 20"),
        ]
        for content, reason in cases:
            with self.subTest(content=content):
                home = tempfile.mkdtemp(prefix="bridge-e2e-")
                try:
                    data = os.path.join(home, ".local", "share", "tavra")
                    os.makedirs(data)
                    with open(os.path.join(data, "config.json"), "wb") as f:
                        f.write(content)
                    with Bridge(home=home) as bridge:
                        reply = curl("/cmd/is_onboarding_done", method="POST",
                                     headers={"Content-Type": "application/json"}, body="{}")
                        self.assertEqual(json.loads(reply.body), False)
                        warnings = [l for l in bridge.stdout().splitlines() if "config.json" in l]
                        self.assertEqual(len(warnings), 1, bridge.stdout())
                        self.assertRegex(warnings[0], r" WARN nimo_bridge::config: ")
                        self.assertTrue(
                            warnings[0].endswith(f"config.json malformed ({reason}); using defaults"), warnings[0])
                    with open(os.path.join(data, "config.json"), "rb") as f:
                        self.assertEqual(f.read(), content)
                finally:
                    shutil.rmtree(home, ignore_errors=True)

    def test_interrupt_ends_with_status_zero(self):
        bridge = Bridge()
        try:
            bridge.stop()
            self.assertEqual(bridge.process.returncode, 0)
            self.assertFalse(port_open())
        finally:
            bridge.cleanup()


if __name__ == "__main__":
    unittest.main()
