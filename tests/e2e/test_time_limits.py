"""The time limits of the back-end commands, against stand-ins that accept and never answer:
each reply is the one for a back-end that is not there, and it comes within its limit plus a
margin. The bounds are generous on purpose: they catch a limit that is missing or raised, not
a slow machine."""

import json
import socket
import time
import unittest

from bridge_process import Bridge, curl
from stand_in import Staller

JSON = {"Content-Type": "application/json"}
MARGIN = 2.0


def cmd(name, body=None):
    if body is None:
        return curl("/cmd/" + name, method="POST", timeout=60)
    return curl("/cmd/" + name, method="POST", headers=JSON, body=json.dumps(body), timeout=60)


def in_own_network_namespace():
    """The fixed back-end ports (LM Studio, SearXNG, Draw Things) may only be taken where
    nothing else on the machine can be using them: in a network namespace of the test's own,
    which has no interface but loopback."""
    return [name for _, name in socket.if_nameindex()] == ["lo"]


class TimeLimitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stall = Staller()
        cls.bridge = Bridge(env={"SEARXNG_URL": cls.stall.url, "PATH": "/usr/bin:/bin"})

    @classmethod
    def tearDownClass(cls):
        cls.bridge.cleanup()
        cls.stall.close()

    def timed(self, send, staller):
        before = staller.accepted
        started = time.monotonic()
        reply = send()
        elapsed = time.monotonic() - started
        self.assertGreater(staller.accepted, before, "the command never reached the stand-in")
        return reply, elapsed

    def test_each_command_gives_up_within_its_limit(self):
        self.assertEqual(cmd("set_comfyui_host", {"host": "127.0.0.1"}).status, 200)
        self.assertEqual(cmd("set_comfyui_port", {"port": self.stall.port}).status, 200)
        self.assertEqual(cmd("set_ollama_host", {"host": self.stall.url}).status, 200)
        # name, arguments, limit in seconds, expected reply
        cases = [
            ("comfyui_status", None, 3.0,
             {"host": "127.0.0.1", "path": None, "port": self.stall.port, "running": False}),
            ("list_running_models", None, 3.0, {"models": []}),
            ("searxng_status", None, 3.0, {"running": False, "url": self.stall.url}),
            ("search_status", None, 3.0, {"running": False, "url": self.stall.url}),
            # SearXNG stalls (8 s); the two public services that follow fail at once here, since
            # the bridge's proxy for the outside is a closed local port.
            ("web_search", {"query": "stall"}, 8.0, {"results": [], "source": "none"}),
        ]
        for name, args, limit, expected in cases:
            with self.subTest(name=name):
                reply, elapsed = self.timed(lambda: cmd(name, args), self.stall)
                self.assertEqual((reply.status, reply.json()), (200, expected))
                self.assertLess(elapsed, limit + MARGIN, f"{name} took {elapsed:.1f} s")
                # It did wait: an answer long before the limit would mean the stand-in was not
                # what ended the request.
                self.assertGreater(elapsed, limit * 0.8, f"{name} took {elapsed:.1f} s")

    @unittest.skipUnless(in_own_network_namespace(), "needs a network namespace of its own")
    def test_fixed_port_probes_and_the_status_report(self):
        stalls = {port: Staller(port=port) for port in (1234, 8888, 7860)}
        try:
            self.assertEqual(cmd("set_comfyui_port", {"port": self.stall.port}).status, 200)
            self.assertEqual(cmd("set_ollama_host", {"host": self.stall.url}).status, 200)
            for name, limit, expected in [
                ("lmstudio_server_status", 0.8, None),
                ("lmstudio_list_loaded", 1.5, None),
            ]:
                with self.subTest(name=name):
                    reply, elapsed = self.timed(lambda: cmd(name), stalls[1234])
                    self.assertLess(elapsed, limit + MARGIN, f"{name} took {elapsed:.1f} s")
                    self.assertGreater(elapsed, limit * 0.8, f"{name} took {elapsed:.1f} s")
                    if name == "lmstudio_server_status":
                        self.assertEqual((reply.status, reply.json()["running"]), (200, False))
                    else:
                        self.assertEqual(reply.status, 500, reply)
                        self.assertEqual(list(reply.json()), ["error"])

            # Five probes one after another: four of 500 ms and Draw Things' of 300 ms.
            started = time.monotonic()
            reply = curl("/ui/status")
            elapsed = time.monotonic() - started
            self.assertEqual(reply.status, 200, reply)
            self.assertLess(elapsed, 2.3 + MARGIN, f"/ui/status took {elapsed:.1f} s")
            self.assertGreater(elapsed, 2.3 * 0.8, f"/ui/status took {elapsed:.1f} s")
            probed = ("ollama", "lmstudio", "comfyui", "searxng", "drawthings")
            states = {row["id"]: row["state"] for row in reply.json()["backends"] if row["id"] in probed}
            self.assertEqual(states, {"ollama": "missing", "lmstudio": "missing", "comfyui": "missing",
                                      "searxng": "missing", "drawthings": "missing"})
            for port, staller in stalls.items():
                self.assertGreater(staller.accepted, 0, port)
        finally:
            for staller in stalls.values():
                staller.close()


if __name__ == "__main__":
    unittest.main()
