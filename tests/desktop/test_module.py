"""The desktop module as the bridge loads it: the bridge and its unit tests link none of the
desktop libraries, and a bridge whose module is missing or not the right one says so in one WARN
line and serves headless. Each run uses a copy of the bridge in a folder of its own, beside the
module under test (or none), or installed by `cmake --install`. libcurl is loaded the same way,
on first use: nothing needs it or defines its functions, and a bridge that cannot load it says
so once."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from bridge_process import Bridge, curl, paired_home

DESKTOP_LIBRARIES = re.compile(r"gtk|gdk|webkit|javascriptcore|appindicator|soup", re.I)
FAKES = os.environ.get("NIMO_FAKE_MODULES", "")
NO_SHELL = ("native file dialogs need the desktop shell, which is not running "
            "(NIMO_BRIDGE_NO_WINDOW is set or no display could be opened)")


def linked_libraries(path):
    result = subprocess.run(["ldd", path], capture_output=True, text=True, check=True)
    return [line.split()[0] for line in result.stdout.splitlines() if line.strip()]


def needed_libraries(path):
    """The NEEDED entries of the file's dynamic section: what the loader maps with it."""
    result = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True)
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", result.stdout)


def defined_symbols(path, dynamic):
    """The names the file defines: those it exports (`dynamic`), or its whole symbol table, which
    a stripped file does not have."""
    command = ["nm", "--defined-only", "--format=posix"] + (["-D"] if dynamic else []) + [path]
    result = subprocess.run(command, capture_output=True, text=True)
    if not dynamic and "no symbols" in result.stderr:
        return []
    result.check_returncode()
    return [line.split()[0] for line in result.stdout.splitlines() if line.strip()]


class LinkageTest(unittest.TestCase):
    def test_bridge_and_unit_tests_link_no_desktop_library(self):
        for name in ("NIMO_BRIDGE_BIN", "NIMO_BRIDGE_TESTS_BIN"):
            with self.subTest(binary=name):
                libraries = linked_libraries(os.environ[name])
                self.assertTrue(any(lib.startswith("libc.so") for lib in libraries), libraries)
                self.assertEqual([lib for lib in libraries if DESKTOP_LIBRARIES.search(lib)], [])

    def test_nothing_needs_libcurl_or_defines_its_functions(self):
        # A function defined under libcurl's name could take the place of libcurl's own once the
        # library is loaded, and one that is exported would.
        for name in ("NIMO_BRIDGE_BIN", "NIMO_DESKTOP_MODULE", "NIMO_BRIDGE_TESTS_BIN"):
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

    def test_the_module_is_what_links_them(self):
        libraries = linked_libraries(os.environ["NIMO_DESKTOP_MODULE"])
        for wanted in ("libgtk-3", "libwebkit2gtk-4.1", "libayatana-appindicator3"):
            self.assertTrue(any(lib.startswith(wanted) for lib in libraries), (wanted, libraries))


CUT_SHORT = r"/nimo-bridge-desktop\.so: file cut short: a loadable segment ends past the end of the file"


class FallbackTest(unittest.TestCase):
    """Each case: the module put beside the bridge (a fake by name, the first bytes of the real one
    by count, or none) and what the WARN line must name."""

    CASES = [
        # An interrupted copy or a full disk: loaded as it is, the module's pages past the end of
        # the file end the bridge with SIGBUS on first touch.
        ("the module cut short at 1 KiB", 1024, CUT_SHORT),
        ("the module cut short at 48 KiB", 48 * 1024, CUT_SHORT),
        ("no module", None,
         r"/nimo-bridge-desktop\.so: cannot open shared object file: No such file or directory"),
        ("a library the module needs is missing", "fake-desktop-needs-library.so",
         r"libfake-desktop-needed\.so: cannot open shared object file: No such file or directory"),
        ("another interface version", "fake-desktop-version.so",
         r"/nimo-bridge-desktop\.so: the module speaks interface version 999, this bridge needs 1"),
        ("no entry", "fake-desktop-no-entry.so",
         r"/nimo-bridge-desktop\.so: undefined symbol: nimo_bridge_desktop_module"),
    ]

    def run_case(self, module, missing):
        folder = tempfile.mkdtemp(prefix="bridge-module-")
        try:
            binary = os.path.join(folder, "nimo-bridge")
            shutil.copy2(os.environ["NIMO_BRIDGE_BIN"], binary)
            placed = os.path.join(folder, "nimo-bridge-desktop.so")
            if isinstance(module, int):
                with open(os.environ["NIMO_DESKTOP_MODULE"], "rb") as real, open(placed, "wb") as cut:
                    cut.write(real.read(module))
            elif module:
                shutil.copy2(os.path.join(FAKES, module), placed)
            # A display is named (one that does not exist): the shell would start, so the module
            # is loaded; no window system is ever reached.
            env = {"NIMO_BRIDGE_NO_WINDOW": None, "DISPLAY": ":99", "WAYLAND_DISPLAY": None}
            with Bridge(env=env, binary=binary) as bridge:
                self.assertEqual(curl("/health").status, 200)
                dialog = curl("/cmd/pick_folder", method="POST", body="{}")
                self.assertEqual((dialog.status, dialog.json()), (500, {"error": NO_SHELL}))
                bridge.stop()
                self.assertEqual(bridge.process.returncode, 0)
                lines = [line for line in bridge.stdout().splitlines()
                         if "desktop module" in line or "window loop" in line]
                self.assertEqual(len(lines), 1, lines)
                self.assertRegex(lines[0], r" WARN nimo_bridge::bridge_window: desktop module not loaded: \S*"
                                 + missing + r"; running headless$")
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_a_bridge_without_its_module_warns_once_and_serves_headless(self):
        for name, module, missing in self.CASES:
            with self.subTest(name):
                self.run_case(module, missing)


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
        env = {"LD_LIBRARY_PATH": os.path.join(FAKES, "no-curl")}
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


class InstallTest(unittest.TestCase):
    """`cmake --install` of this build into a prefix of its own: the module lands beside the
    executable, and the installed bridge loads it (the window then fails only for want of a
    display, which the module reports)."""

    def test_the_installed_bridge_finds_its_module(self):
        prefix = tempfile.mkdtemp(prefix="bridge-install-")
        try:
            subprocess.run([os.environ["NIMO_CMAKE"], "--install", os.environ["NIMO_BUILD_DIR"],
                            "--prefix", prefix], capture_output=True, text=True, check=True)
            installed = sorted(os.path.relpath(os.path.join(folder, name), prefix)
                               for folder, _, names in os.walk(prefix) for name in names)
            self.assertEqual(installed, ["bin/nimo-bridge", "bin/nimo-bridge-desktop.so"])
            env = {"NIMO_BRIDGE_NO_WINDOW": None, "DISPLAY": None, "WAYLAND_DISPLAY": None}
            with Bridge(env=env, binary=os.path.join(prefix, "bin", "nimo-bridge")) as bridge:
                self.assertEqual(curl("/health").status, 200)
                bridge.stop()
                self.assertEqual(bridge.process.returncode, 0)
                lines = [line for line in bridge.stdout().splitlines()
                         if "desktop module" in line or "window loop" in line]
                self.assertEqual(len(lines), 1, lines)
                self.assertRegex(lines[0], r" ERROR nimo_bridge: window loop failed: cannot open display: .*; "
                                 r"falling back to headless wait$")
        finally:
            shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
