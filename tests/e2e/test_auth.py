"""Registration with a fake cloud, the pairing banner, and tokens on the POST routes."""

import json
import os
import socket
import stat
import unittest

import h2_frames
from bridge_process import Bridge, curl
from fake_cloud import FakeCloud

JSON = {"Content-Type": "application/json"}


class RequiredTokensTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud()
        cls.bridge = Bridge(env={"TAVRA_REQUIRE_AUTH": "1", "TAVRA_CLOUD_URL": cls.cloud.url + "//"})

    @classmethod
    def tearDownClass(cls):
        cls.bridge.cleanup()
        cls.cloud.close()

    def test_registration_and_banner(self):
        out = self.bridge.stdout()
        self.assertIn("PAIR-123456", out)
        self.assertIn("br_e2e", out)
        method, path, body = self.cloud.requests[0]
        self.assertEqual((method, path), ("POST", "/api/bridges/register"))
        sent = json.loads(body)
        self.assertTrue(sent["pubkey"].startswith("-----BEGIN PUBLIC KEY-----"))
        self.assertEqual(sent["platform"], "linux-x64")
        state = os.path.join(self.bridge.home, ".local/share/tavra/state.json")
        self.assertEqual(stat.S_IMODE(os.stat(state).st_mode), 0o600)
        with open(state) as f:
            stored = json.load(f)
        self.assertEqual(stored["bridge_id"], "br_e2e")
        self.assertEqual(stored["pairing_code"], "PAIR-123456")

    def test_post_needs_a_valid_token(self):
        path = "/cmd/no_such_command"
        self.assertEqual(curl(path, method="POST").status, 401)
        self.assertEqual(curl(path, method="POST", headers={"Authorization": "bearer x"}).status, 401)
        wrong_aud = self.cloud.token(audience="someone-else")
        self.assertEqual(curl(path, method="POST", headers={"Authorization": "Bearer " + wrong_aud}).status, 401)
        good = curl(path, method="POST", headers={"Authorization": "Bearer " + self.cloud.token()})
        self.assertEqual(good.status, 501)
        self.assertEqual(good.json(), {"error": "command 'no_such_command' not implemented on bridge"})

    def test_refused_after_the_head_before_the_body(self):
        """A request without a valid token gets its 401 once its head is in: no `100 Continue`,
        no wait for the body it announced, and no more on that connection. With a valid token
        the body is awaited as usual."""
        head = ("POST /cmd/fs_write HTTP/1.1\r\nHost: 127.0.0.1:47711\r\nContent-Type: application/json\r\n"
                "Content-Length: 2000000\r\nExpect: 100-continue\r\n{}\r\n")
        for name, field, wanted in [("none", "", b"HTTP/1.1 401 "), ("forged", "Authorization: Bearer x.y.z\r\n", b"HTTP/1.1 401 "),
                                    ("valid", f"Authorization: Bearer {self.cloud.token()}\r\n", b"HTTP/1.1 100 Continue")]:
            with self.subTest(http1=name), socket.create_connection(("127.0.0.1", 47711), timeout=5) as s:
                s.sendall(head.format(field).encode())
                received = b""
                try:
                    while chunk := s.recv(4096):
                        received += chunk
                        if wanted.endswith(b"Continue") and b"\r\n\r\n" in received:
                            break
                except socket.timeout:
                    pass
                self.assertTrue(received.startswith(wanted), received)
                if wanted.endswith(b"401 "):
                    self.assertNotIn(b"100 Continue", received)
                    self.assertIn(b"connection: close", received.lower())
                    self.assertTrue(received.endswith(b"\r\n\r\n"), "the bridge kept the connection open")

        # HTTP/2: the answer, then RST_STREAM(NO_ERROR) to stop the body; the connection goes on.
        peer = h2_frames.Peer(timeout=5)
        try:
            fields = h2_frames.request_fields("POST", "/cmd/fs_write", [("content-length", "2000000")])
            peer.send(h2_frames.headers(1, fields))
            frames = peer.frames_until(lambda f: f and f[0] == h2_frames.RST_STREAM and f[2] == 1, 5)
            answer = [f for f in frames if f and f[0] == h2_frames.HEADERS and f[2] == 1]
            self.assertEqual(len(answer), 1, frames)
            self.assertEqual(h2_frames.status_of(answer[0][3]), 401)
            self.assertTrue(answer[0][1] & h2_frames.END_STREAM)
            self.assertEqual((frames[-1][0], frames[-1][3]), (h2_frames.RST_STREAM, b"\x00\x00\x00\x00"))
            good = h2_frames.request_fields("POST", "/cmd/no_such_command",
                                            [("authorization", "Bearer " + self.cloud.token())])
            peer.send(h2_frames.headers(3, good), h2_frames.data(3, b"{}", end_stream=True))
            frames = peer.frames_until(lambda f: f and f[0] == h2_frames.HEADERS and f[2] == 3, 5)
            self.assertEqual(h2_frames.status_of(frames[-1][3]), 501)
        finally:
            peer.close()

    def test_preflight_and_get_routes_need_no_token(self):
        pre = curl("/cmd/x", method="OPTIONS",
                   headers={"Origin": "https://app.nimo.example", "Access-Control-Request-Method": "POST"})
        self.assertEqual(pre.status, 200)
        self.assertEqual(curl("/health").status, 200)


class StartupFailuresTest(unittest.TestCase):
    def test_tokens_required_without_bridge_id(self):
        bridge = Bridge(env={"TAVRA_REQUIRE_AUTH": "true"}, wait=False)  # the cloud is unreachable
        try:
            self.assertEqual(bridge.wait_exit(), 1)
            self.assertEqual(bridge.stderr(),
                             "Error: TAVRA_REQUIRE_AUTH=1 but bridge has no bridge_id — register with cloud first\n")
        finally:
            bridge.cleanup()

    def test_key_set_without_keys(self):
        cloud = FakeCloud()
        cloud.jwks_reply = {"keys": []}
        bridge = Bridge(env={"TAVRA_REQUIRE_AUTH": "1", "TAVRA_CLOUD_URL": cloud.url}, wait=False)
        try:
            self.assertEqual(bridge.wait_exit(), 1)
            self.assertEqual(bridge.stderr(), "Error: no keys in JWKS\n")
        finally:
            bridge.cleanup()
            cloud.close()


class AnonymousTest(unittest.TestCase):
    def test_without_required_tokens_posts_pass(self):
        with Bridge() as bridge:
            self.assertIn("TAVRA_REQUIRE_AUTH is unset", bridge.stdout())
            reply = curl("/cmd/System_Info", method="POST", headers={"Authorization": "garbage"})
            self.assertEqual(reply.status, 501)


if __name__ == "__main__":
    unittest.main()
