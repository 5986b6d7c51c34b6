"""The desktop module as the bridge loads it: the bridge and its unit tests link none of the
desktop libraries, a bridge whose module is missing or not the right one says so in one WARN
line and serves headless, and a bridge that runs headless for want of a display or of the right
module maps none of the desktop libraries. Each run uses a copy of the bridge in a folder of its
own, beside the module under test (or none), or installed by `cmake --install`."""

import contextlib
import os
import platform
import re
import shutil
import struct
import subprocess
import tempfile
import time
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
# The machine this bridge runs on, another one, and their e_machine numbers.
HERE, THERE, OTHER_MACHINE = (("x86-64", "AArch64", 183) if platform.machine() == "x86_64"
                              else ("AArch64", "x86-64", 62))
# A display that no X server holds (the desktop tests take turns for it; see tests/CMakeLists.txt).
GONE_DISPLAY = ":99"


@contextlib.contextmanager
def virtual_display():
    """An X server of the test's own on the first free display number: its name."""
    if shutil.which("Xvfb") is None:
        raise unittest.SkipTest("desktop tools missing: Xvfb")
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                               "-screen", "0", "640x480x24"], pass_fds=(write_end,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        # Written once the server accepts clients; nothing when it ends first.
        with os.fdopen(read_end) as announced:
            number = announced.readline().strip()
        if not number:
            raise AssertionError(f"Xvfb ended with {server.wait()} before it named its display")
        yield ":" + number
    finally:
        server.terminate()
        server.wait()


def copy_with_machine(source, target, machine):
    """The object at `source` as built for another machine: its e_machine changed."""
    with open(source, "rb") as f:
        image = bytearray(f.read())
    struct.pack_into("<H" if image[5] == 1 else ">H", image, 18, machine)
    with open(target, "wb") as f:
        f.write(image)


def place_module(folder, module):
    """Puts the module under test beside the bridge copied into `folder`: the real one (True), its
    first `module` bytes (an int), the real one built for another machine ("other machine"), a
    fake by name, or none (None)."""
    shutil.copy2(os.environ["NIMO_BRIDGE_BIN"], os.path.join(folder, "nimo-bridge"))
    placed = os.path.join(folder, "nimo-bridge-desktop.so")
    real = os.environ["NIMO_DESKTOP_MODULE"]
    if module is True:
        shutil.copy2(real, placed)
    elif isinstance(module, int):
        with open(real, "rb") as whole, open(placed, "wb") as cut:
            cut.write(whole.read(module))
    elif module == "other machine":
        copy_with_machine(real, placed, OTHER_MACHINE)
    elif module:
        shutil.copy2(os.path.join(FAKES, module), placed)
    return os.path.join(folder, "nimo-bridge")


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
        # The loader skips such a file as if it were not there.
        ("the module built for another machine", "other machine",
         r"/nimo-bridge-desktop\.so: built for " + THERE + ", this machine is " + HERE),
        ("another interface version", "fake-desktop-version.so",
         r"/nimo-bridge-desktop\.so: the module speaks interface version 999, this bridge needs 2"),
        ("no interface version recorded", "fake-desktop-no-note.so",
         r"/nimo-bridge-desktop\.so: the module records no interface version, this bridge needs 2"),
        ("no entry", "fake-desktop-no-entry.so",
         r"/nimo-bridge-desktop\.so: undefined symbol: nimo_bridge_desktop_module"),
    ]

    def run_case(self, display, module, missing):
        folder = tempfile.mkdtemp(prefix="bridge-module-")
        try:
            binary = place_module(folder, module)
            # A display that answers: the shell starts, so the module is looked for; none of
            # these opens a window.
            env = {"NIMO_BRIDGE_NO_WINDOW": None, "DISPLAY": display, "WAYLAND_DISPLAY": None}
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
        with virtual_display() as display:
            for name, module, missing in self.CASES:
                with self.subTest(name):
                    self.run_case(display, module, missing)


DESKTOP_MAPPED = re.compile(r"/lib(gtk|gdk|webkit|javascriptcore|ayatana-appindicator)[^/]*\.so[^/]*$")


def mapped_desktop_libraries(pid):
    with open(f"/proc/{pid}/maps") as f:
        return sorted({line.split()[-1] for line in f if DESKTOP_MAPPED.search(line.strip())})


class HeadlessMapsNothingTest(unittest.TestCase):
    """A bridge that runs headless although a display is named maps none of the desktop
    libraries: the display is asked, and the module's version read from its file, before the
    module and the libraries it needs are loaded. Each case: the module beside the bridge (the
    real one, or a fake that links GTK as the real one does), the display variables, and the
    line the bridge writes about it."""

    CASES = [
        ("a named X display that is gone", True, {"DISPLAY": GONE_DISPLAY, "WAYLAND_DISPLAY": None},
         r" ERROR nimo_bridge: window loop failed: cannot open display: " + GONE_DISPLAY
         + r"; falling back to headless wait$"),
        ("only a Wayland display, which is gone", True,
         {"DISPLAY": None, "WAYLAND_DISPLAY": "wayland-nimo-gone"},
         r" ERROR nimo_bridge: window loop failed: cannot open display: \(none\); "
         r"falling back to headless wait$"),
        ("a module of another interface version", "fake-desktop-version.so", {"DISPLAY": "live"},
         r" WARN nimo_bridge::bridge_window: desktop module not loaded: \S*/nimo-bridge-desktop\.so: "
         r"the module speaks interface version 999, this bridge needs 2; running headless$"),
    ]

    def test_the_fake_links_gtk_as_the_module_does(self):
        # Else its case would pass whatever the bridge does.
        libraries = linked_libraries(os.path.join(FAKES, "fake-desktop-version.so"))
        self.assertTrue(any(lib.startswith("libgtk-3") for lib in libraries), libraries)

    def test_no_desktop_library_is_mapped(self):
        with virtual_display() as live:
            for name, module, display, line in self.CASES:
                with self.subTest(name):
                    folder = tempfile.mkdtemp(prefix="bridge-maps-")
                    try:
                        binary = place_module(folder, module)
                        # A runtime folder of its own, without a Wayland compositor in it.
                        runtime = os.path.join(folder, "runtime")
                        os.mkdir(runtime, 0o700)
                        env = {"NIMO_BRIDGE_NO_WINDOW": None, "XDG_RUNTIME_DIR": runtime, "GDK_BACKEND": None,
                               **{k: (live if v == "live" else v) for k, v in display.items()}}
                        with Bridge(env=env, binary=binary) as bridge:
                            deadline = time.time() + 20
                            while "desktop module" not in bridge.stdout() and "window loop" not in bridge.stdout():
                                self.assertLess(time.time(), deadline, bridge.stdout())
                                time.sleep(0.05)
                            self.assertEqual(mapped_desktop_libraries(bridge.process.pid), [])
                            self.assertEqual(curl("/health").status, 200)
                            self.assertRegex(the_desktop_line(self, bridge), line)
                    finally:
                        shutil.rmtree(folder, ignore_errors=True)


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
