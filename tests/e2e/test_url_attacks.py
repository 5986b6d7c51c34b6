"""URLs judged the way the client that connects reads them, and redirects that stay inside what
the first URL was allowed, against the real bridge: /proxy and /proxy/stream behind stand-ins
that redirect, the cloud key set's address forms and redirects, the registration's redirects,
and a time limit of 0 ms.

Host names such as evil.example and 127.0.0.1.evil.example lead to 127.0.0.1 through a private
/etc/hosts that only the bridge sees (a bind mount in a mount namespace of its own). A request
the bridge wrongly sent to such a name would reach a stand-in on this machine, which must see
nothing; no traffic can leave the machine either way."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
from urllib.parse import quote

from bridge_process import Bridge, curl, paired_home
from fake_backend import FakeBackend
from fake_cloud import FakeCloud

JSON = {"Content-Type": "application/json"}
MAPPED_NAMES = ("localhost", "evil.example", "127.0.0.1.evil.example")


def post(route, body):
    return curl(route, method="POST", headers=JSON, body=json.dumps(body))


def not_allowed(host):
    return f"host '{host}' not allowed — configure remote backends via settings"


def write_hosts_file(folder):
    path = os.path.join(folder, "hosts")
    with open(path, "w") as f:
        for name in MAPPED_NAMES:
            f.write(f"127.0.0.1 {name}\n")
    return path


def private_hosts_launcher(hosts_file):
    """Runs the bridge in a mount namespace of its own where `hosts_file` is /etc/hosts."""
    return ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', hosts_file]


def private_hosts_problem(hosts_file):
    """Why a private /etc/hosts cannot be made here; None when it can."""
    try:
        done = subprocess.run(private_hosts_launcher(hosts_file) + ["getent", "hosts", "127.0.0.1.evil.example"],
                              capture_output=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired) as error:
        return f"cannot run unshare: {error}"
    if done.returncode != 0 or not done.stdout.startswith(b"127.0.0.1"):
        return ("a mount namespace with a private /etc/hosts cannot be made (needs root and "
                f"unshare -m): {done.stderr.decode(errors='replace').strip()}")
    return None


class PrivateHosts:
    """One hosts file for a test class, or the reason the class is skipped."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="bridge-hosts-")
        self.path = write_hosts_file(self.folder)
        problem = private_hosts_problem(self.path)
        if problem:
            shutil.rmtree(self.folder, ignore_errors=True)
            raise unittest.SkipTest(problem)

    def launcher(self):
        return private_hosts_launcher(self.path)

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)


class ProxyRedirectTest(unittest.TestCase):
    """`site` redirects wherever its query says; `target` stands where a refused hop would go."""

    @classmethod
    def setUpClass(cls):
        cls.hosts = PrivateHosts()
        cls.site = FakeBackend()
        cls.target = FakeBackend()
        cls.bridge = Bridge(launcher=cls.hosts.launcher())

    @classmethod
    def tearDownClass(cls):
        cls.bridge.cleanup()
        cls.site.close()
        cls.target.close()
        cls.hosts.close()

    def setUp(self):
        self.target.requests.clear()

    def redirect(self, to):
        return f"{self.site.url}/redirect?to={quote(to, safe='')}"

    def test_hops_off_the_allowed_hosts_are_refused_and_never_reach_the_target(self):
        port = self.target.port
        cases = [
            (f"http://evil.example:{port}/echo", "evil.example"),
            # A name that begins with a loopback address is that name.
            (f"http://127.0.0.1.evil.example:{port}/echo", "127.0.0.1.evil.example"),
            # An address as user information is not the host.
            (f"http://127.0.0.1@evil.example:{port}/echo", "evil.example"),
            (f"//evil.example:{port}/echo", "evil.example"),
        ]
        for location, host in cases:
            for url in (self.redirect(location),
                        # A chain: the first hop stays on loopback, the second leaves.
                        self.redirect(f"http://localhost:{self.site.port}/redirect?to={quote(location, safe='')}")):
                for route, prefix in (("/proxy", "proxy"), ("/proxy/stream", "proxy_stream")):
                    with self.subTest(url=url, route=route):
                        reply = post(route, {"url": url, "method": "POST", "body": "{}"})
                        self.assertEqual((reply.status, reply.json()),
                                         (500, {"error": f"{prefix}: redirect refused: {not_allowed(host)}"}))
        self.assertEqual(self.target.requests, [])

    def test_hops_inside_the_allowed_hosts_are_followed(self):
        for route in ("/proxy", "/proxy/stream"):
            with self.subTest(route=route):
                other_port = post(route, {"url": self.redirect(f"http://localhost:{self.target.port}/echo")})
                self.assertEqual(other_port.status, 200)
                self.assertEqual(json.loads(other_port.body)["method"], "GET")
                relative = post(route, {"url": self.redirect("/redirect?to=%2Fstatus%2F201")})
                self.assertEqual((relative.status, relative.json()), (201, {"error": "from backend"}))
        self.assertEqual(len(self.target.requests), 2)

    def test_targets_are_judged_by_the_host_connected_to(self):
        port = self.target.port
        for url, host in ((f"http://127.0.0.1.evil.example:{port}/echo", "127.0.0.1.evil.example"),
                          (f"http://127.0.0.1@evil.example:{port}/echo", "evil.example"),
                          (f"http://localhost:{port}@evil.example:{port}/echo", "evil.example")):
            with self.subTest(url=url):
                reply = post("/proxy", {"url": url})
                self.assertEqual((reply.status, reply.json()), (400, {"error": not_allowed(host)}))
        self.assertEqual(self.target.requests, [])
        # What comes before "\@" is user information: the client connects to 127.0.0.1.
        reply = post("/proxy", {"url": f"http://evil.example\\@127.0.0.1:{port}/echo"})
        self.assertEqual(reply.status, 200)
        self.assertEqual(len(self.target.requests), 1)

    def test_time_limit_of_zero_ends_the_request_at_once(self):
        started = time.monotonic()
        reply = post("/proxy", {"url": f"{self.target.url}/echo", "timeout_ms": 0})
        self.assertLess(time.monotonic() - started, 2)
        self.assertEqual((reply.status, reply.json()),
                         (500, {"error": "proxy: Operation timed out after 0 milliseconds with 0 bytes received"}))
        self.assertEqual(self.target.requests, [])


class WithPrivateHosts(unittest.TestCase):
    """One private hosts file for the whole class, which each test's bridge starts with."""

    @classmethod
    def setUpClass(cls):
        cls.hosts = PrivateHosts()

    @classmethod
    def tearDownClass(cls):
        cls.hosts.close()


class KeySetUrlTest(WithPrivateHosts):
    """Tokens required: the key set comes over https, or plain http from a loopback host only,
    and so does every hop it is redirected through."""

    def setUp(self):
        self.cloud = FakeCloud()
        self.home = paired_home()

    def tearDown(self):
        self.cloud.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def start(self, cloud_url, wait):
        # No dead proxy in front: a fetch the bridge wrongly made would reach the stand-in cloud
        # through the mapped name (and could reach nothing else).
        return Bridge(env={"TAVRA_REQUIRE_AUTH": "1", "TAVRA_CLOUD_URL": cloud_url,
                           "http_proxy": None, "https_proxy": None},
                      home=self.home, wait=wait, launcher=self.hosts.launcher())

    def assert_refused_to_start(self, cloud_url, error):
        bridge = self.start(cloud_url, wait=False)
        try:
            self.assertEqual(bridge.wait_exit(), 1)
            self.assertEqual(bridge.stderr(), f"Error: {error}\n")
        finally:
            bridge.stop()

    def test_plain_http_names_that_only_look_like_loopback_are_refused(self):
        port = self.cloud.server.server_address[1]
        for base in (f"http://127.0.0.1.evil.example:{port}", f"http://127.0.0.1@evil.example:{port}"):
            with self.subTest(base=base):
                self.assert_refused_to_start(
                    base, f"refusing to fetch the cloud key set from {base}/.well-known/jwks.json: "
                          "https is required unless the host is loopback")
        self.assertEqual(self.cloud.requests, [])

    def test_redirect_to_plain_http_off_loopback_is_refused(self):
        port = self.cloud.server.server_address[1]
        away = f"http://evil.example:{port}/.well-known/jwks.json?hop=2"
        self.cloud.redirects["/.well-known/jwks.json"] = away
        self.assert_refused_to_start(
            self.cloud.url, f"redirect refused: refusing to fetch the cloud key set from {away}: "
                            "https is required unless the host is loopback")
        self.assertEqual(self.cloud.requests, [("GET", "/.well-known/jwks.json", b"")])

    def test_redirect_within_the_loopback_cloud_is_followed(self):
        port = self.cloud.server.server_address[1]
        self.cloud.redirects["/.well-known/jwks.json"] = f"http://localhost:{port}/.well-known/jwks.json?hop=2"
        self.cloud.redirects["/.well-known/jwks.json?hop=2"] = "/.well-known/jwks.json?hop=3"
        bridge = self.start(self.cloud.url, wait=True)
        try:
            self.assertIn("bridge already paired (id=br_e2e)", bridge.stdout())
        finally:
            bridge.stop()
        self.assertEqual([path for _, path, _ in self.cloud.requests],
                         ["/.well-known/jwks.json", "/.well-known/jwks.json?hop=2", "/.well-known/jwks.json?hop=3"])


def stored_identity(home):
    with open(os.path.join(home, ".local/share/tavra/state.json")) as f:
        state = json.load(f)
    return state["bridge_id"], state["pairing_code"]


class RegistrationUrlTest(WithPrivateHosts):
    """The registration's answer names the tokens' audience and the pairing code: it is taken
    over https, or plain http from a loopback host only, through every hop it is redirected
    through. `elsewhere` stands where evil.example leads in the bridge's hosts file."""

    def setUp(self):
        self.cloud = FakeCloud()
        self.elsewhere = FakeCloud(bridge_id="br_evil", pairing_code="EVIL-666666")
        self.port = self.cloud.server.server_address[1]

    def tearDown(self):
        self.cloud.close()
        self.elsewhere.close()

    def start(self):
        # No dead proxy in front: a registration wrongly sent to evil.example would reach
        # `elsewhere` through the mapped name (and could reach nothing else).
        return Bridge(env={"TAVRA_CLOUD_URL": self.cloud.url, "http_proxy": None, "https_proxy": None},
                      launcher=self.hosts.launcher())

    def test_redirect_to_plain_http_off_loopback_is_refused(self):
        away = f"http://evil.example:{self.elsewhere.server.server_address[1]}/api/bridges/register"
        self.cloud.redirects["/api/bridges/register"] = away
        with self.start() as bridge:
            self.assertEqual(curl("/health").status, 200)
            out = bridge.stdout()
            self.assertIn("could not register with cloud: redirect refused: refusing to register with "
                          f"the cloud at {away}: https is required unless the host is loopback. "
                          "Continuing offline.", out)
            self.assertNotIn("Bridge ID", out)
            self.assertEqual(stored_identity(bridge.home), (None, None))
        self.assertEqual([(method, path) for method, path, _ in self.cloud.requests],
                         [("POST", "/api/bridges/register")])
        self.assertEqual(self.elsewhere.requests, [])

    def test_redirect_within_the_loopback_cloud_is_followed(self):
        self.cloud.redirects["/api/bridges/register"] = \
            f"http://localhost:{self.port}/api/bridges/register?hop=2"
        with self.start() as bridge:
            self.assertIn("▶  PAIR-123456  ◀", bridge.stdout())
            self.assertEqual(stored_identity(bridge.home), ("br_e2e", "PAIR-123456"))
        posted = self.cloud.requests
        self.assertEqual([(method, path) for method, path, _ in posted],
                         [("POST", "/api/bridges/register"), ("POST", "/api/bridges/register?hop=2")])
        self.assertEqual(posted[1][2], posted[0][2])
        self.assertIn(b'"pubkey"', posted[1][2])


if __name__ == "__main__":
    unittest.main()
