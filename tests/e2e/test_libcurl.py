"""libcurl is loaded on first use: nothing the build makes needs it or defines its functions, and
a bridge that cannot load it says so once and goes on serving."""

import json
import os
import re
import shutil
import time
import unittest

from bridge_process import Bridge, curl, paired_home
from linkage import defined_symbols, linked_libraries, needed_libraries


class LinkageTest(unittest.TestCase):
    def test_nothing_needs_libcurl_or_defines_its_functions(self):
        # A function defined under libcurl's name could take the place of libcurl's own once the
        # library is loaded, and one that is exported would.
        for name in ("NIMO_BRIDGE_BIN", "NIMO_DESKTOP_MODULE", "NIMO_BRIDGE_TESTS_BIN"):
            if name not in os.environ:
                continue  # a build without the desktop module
            with self.subTest(binary=name):
                path = os.environ[name]
                needed = needed_libraries(path)
                self.assertTrue(any(lib.startswith("libc.so") for lib in needed), needed)
                self.assertEqual([lib for lib in needed if lib.startswith("libcurl")], [])
                self.assertEqual([lib for lib in linked_libraries(path) if lib.startswith("libcurl")], [])
                for dynamic in (True, False):
                    symbols = defined_symbols(path, dynamic)
                    self.assertEqual([s for s in symbols if s.startswith("curl_")], [],
                                     "exported" if dynamic else "defined")


class MissingCurlTest(unittest.TestCase):
    """A libcurl that does not load (here a stand-in with none of its functions, found first on
    LD_LIBRARY_PATH) is told once, in an ERROR line after the one that says the bridge listens,
    whether the first try came before it (the registration of a bridge still to be paired) or
    comes later (a paired bridge's first request). Requests that need it fail with the loader's
    text."""

    FAILURE = re.compile(r" ERROR nimo_bridge: cannot load libcurl: \S*/no-curl/libcurl\.so\.4: "
                         r"undefined symbol: curl_easy_cleanup; requests to other servers will fail$")

    def failure_lines(self, bridge):
        lines = bridge.stdout().splitlines()
        listening = next(at for at, line in enumerate(lines) if "listening on" in line)
        failures = [at for at, line in enumerate(lines) if self.FAILURE.search(line)]
        for at in failures:
            self.assertGreater(at, listening, lines)
        return failures

    def fetch_fails(self):
        reply = curl("/proxy", method="POST", headers={"Content-Type": "application/json"},
                     body=json.dumps({"url": "http://127.0.0.1:9/"}))
        # The URL is read as libcurl reads it, so the check before the fetch is what fails.
        self.assertEqual(reply.status, 400, reply.body)
        self.assertRegex(reply.json()["error"], r"^cannot load libcurl: \S*/no-curl/libcurl\.so\.4: "
                         r"undefined symbol: curl_easy_cleanup$")

    def run_case(self, home, told_at_start):
        env = {"LD_LIBRARY_PATH": os.environ["NIMO_FAKE_LIBCURL_DIR"]}
        with Bridge(env=env, home=home) as bridge:
            if told_at_start:
                deadline = time.time() + 10
                while not self.failure_lines(bridge) and time.time() < deadline:
                    time.sleep(0.05)
                self.assertEqual(len(self.failure_lines(bridge)), 1, bridge.stdout())
            else:
                self.assertEqual(self.failure_lines(bridge), [], bridge.stdout())
            self.fetch_fails()
            self.fetch_fails()
            bridge.stop()
            self.assertEqual(bridge.process.returncode, 0)
            self.assertEqual(len(self.failure_lines(bridge)), 1, bridge.stdout())

    def test_a_failed_load_is_told_once_after_listening(self):
        with self.subTest("tried before listening: registration"):
            self.run_case(None, told_at_start=True)
        home = paired_home()
        try:
            with self.subTest("tried after listening: the first request"):
                self.run_case(home, told_at_start=False)
        finally:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
