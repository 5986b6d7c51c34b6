"""The desktop module as the bridge loads it: the bridge and its unit tests link none of the
desktop libraries, and a bridge whose module is missing or not the right one says so in one WARN
line and serves headless. Each run uses a copy of the bridge in a folder of its own, beside the
module under test (or none), or installed by `cmake --install`."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from bridge_process import Bridge, curl
from linkage import linked_libraries

DESKTOP_LIBRARIES = re.compile(r"gtk|gdk|webkit|javascriptcore|appindicator|soup", re.I)
FAKES = os.environ.get("NIMO_FAKE_MODULES", "")
NO_SHELL = ("native file dialogs need the desktop shell, which is not running "
            "(NIMO_BRIDGE_NO_WINDOW is set or no display could be opened)")


def the_desktop_line(test, bridge):
    """Stops the bridge, which must end cleanly, and gives the one line it wrote about its
    desktop module or window loop."""
    bridge.stop()
    test.assertEqual(bridge.process.returncode, 0)
    lines = [line for line in bridge.stdout().splitlines()
             if "desktop module" in line or "window loop" in line]
    test.assertEqual(len(lines), 1, lines)
    return lines[0]


class LinkageTest(unittest.TestCase):
    def test_bridge_and_unit_tests_link_no_desktop_library(self):
        for name in ("NIMO_BRIDGE_BIN", "NIMO_BRIDGE_TESTS_BIN"):
            with self.subTest(binary=name):
                libraries = linked_libraries(os.environ[name])
                self.assertTrue(any(lib.startswith("libc.so") for lib in libraries), libraries)
                self.assertEqual([lib for lib in libraries if DESKTOP_LIBRARIES.search(lib)], [])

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
                self.assertRegex(the_desktop_line(self, bridge),
                                 r" WARN nimo_bridge::bridge_window: desktop module not loaded: \S*"
                                 + missing + r"; running headless$")
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_a_bridge_without_its_module_warns_once_and_serves_headless(self):
        for name, module, missing in self.CASES:
            with self.subTest(name):
                self.run_case(module, missing)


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
                self.assertRegex(the_desktop_line(self, bridge),
                                 r" ERROR nimo_bridge: window loop failed: cannot open display: .*; "
                                 r"falling back to headless wait$")
        finally:
            shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
