"""Registration with a fake cloud, the pairing banner, and tokens on the POST routes."""

import json
import os
import stat
import unittest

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
