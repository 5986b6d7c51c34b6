"""The real bridge with its window and tray on a virtual display (Xvfb) with a session bus of its
own. The tray menu is driven the way a tray host drives it: through the menu that the bridge
exports on the session bus. Skips when the display tools are not installed, which fails the test
under CI."""

import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
from bridge_process import Bridge, curl, port_open, sanitizer_environment, sanitizer_report  # noqa: E402

TOOLS = ["xvfb-run", "dbus-run-session", "xdotool", "import", "convert", "identify", "gdbus", "xclip"]
MISSING = [tool for tool in TOOLS if shutil.which(tool) is None]
SKIP_REASON = "desktop tools missing: " + ", ".join(MISSING)

TITLE = "NIMO Bridge"
ITEM_PATH = "/org/ayatana/NotificationItem/nimo_bridge"
MENU_PATH = ITEM_PATH + "/Menu"
PAGE_BACKGROUND = "#0C0C0C"
# How long a session may take to show its window: Xvfb, the session bus, the bridge and WebKit all
# start, and on a machine of two cores busy with other tests that takes well over 30 s at times.
START_LIMIT = 120


def desktop_sanitizer_environment():
    """The sanitizers' settings for a bridge that loads its desktop module. LeakSanitizer's final
    check cannot run in such a process: its thread-stopping tracer crashes on the thread-local
    storage of the libraries that the module loads at run time (WebKit's JavaScript engine among
    them), so leaks are checked by the headless tests and every other error still here."""
    environment = sanitizer_environment()
    if "ASAN_OPTIONS" in environment:
        environment["ASAN_OPTIONS"] += ":detect_leaks=0"
    return environment


def artefact_dir():
    folder = os.environ.get("NIMO_DESKTOP_ARTEFACTS") or os.path.join(tempfile.gettempdir(), "nimo-desktop")
    os.makedirs(folder, exist_ok=True)
    return folder


def wait_for(predicate, timeout, what):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


class DesktopSession:
    """One run of the bridge with its desktop shell under xvfb-run and dbus-run-session."""

    def __init__(self, prepare_home=None):
        """`prepare_home`, when given, is called with the home folder before the bridge starts."""
        self.root = tempfile.mkdtemp(prefix="bridge-desktop-")
        self.home = os.path.join(self.root, "home")
        self.bin = os.path.join(self.root, "bin")
        runtime = os.path.join(self.root, "runtime")
        for folder in (self.home, self.bin, runtime):
            os.makedirs(folder)
        if prepare_home:
            prepare_home(self.home)
        os.chmod(runtime, 0o700)
        self.opened_path = os.path.join(self.root, "opened.txt")
        self.hold_path = os.path.join(self.root, "hold-opener")
        self.held_path = os.path.join(self.root, "held-openers.txt")
        self.session_path = os.path.join(self.root, "session.env")
        self._fake_xdg_open()
        launcher = os.path.join(self.root, "launch.sh")
        with open(launcher, "w") as f:
            # Hands the session's display, bus and the bridge's pid to the test, then becomes the bridge.
            f.write("#!/bin/sh\n"
                    f"{{ echo \"DISPLAY=$DISPLAY\"; echo \"XAUTHORITY=$XAUTHORITY\"; "
                    f"echo \"DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS\"; echo \"PID=$$\"; }}"
                    f" > {self.session_path}.tmp && mv {self.session_path}.tmp {self.session_path}\n"
                    f"exec \"{os.environ['NIMO_BRIDGE_BIN']}\"\n")
        os.chmod(launcher, 0o755)
        environment = {
            "PATH": self.bin + ":/usr/bin:/bin",
            "HOME": self.home,
            "XDG_RUNTIME_DIR": runtime,
            "LANG": "C.UTF-8",
            "NO_COLOR": "1",
            "TAVRA_CLOUD_URL": "http://127.0.0.1:9",
            # Whatever the bridge would fetch from outside goes to a closed local port instead.
            "http_proxy": "http://127.0.0.1:9",
            "https_proxy": "http://127.0.0.1:9",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            **desktop_sanitizer_environment(),
        }
        self.stdout_path = os.path.join(self.root, "bridge.stdout")
        self.stderr_path = os.path.join(self.root, "bridge.stderr")
        self._stdout = open(self.stdout_path, "wb")
        self._stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen(
            ["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", "dbus-run-session", "--", launcher],
            env=environment, cwd=self.home, stdout=self._stdout, stderr=self._stderr,
            start_new_session=True)
        try:
            wait_for(lambda: os.path.exists(self.session_path) or self._ended(), START_LIMIT, "the session")
            self.env = dict(environment)
            with open(self.session_path) as f:
                for line in f.read().splitlines():
                    name, _, value = line.partition("=")
                    self.env[name] = value
            self.pid = int(self.env.pop("PID"))
            wait_for(lambda: "listening on" in self.stdout() or self._ended(), START_LIMIT, "the listening line")
            if self._ended():
                raise AssertionError(f"bridge ended early: {self.stdout()} {self.stderr()}")
            try:
                self.window = wait_for(self.find_window, START_LIMIT, "the window")
            except AssertionError as e:
                # What the bridge said about its shell (a display it could not open, a module it
                # did not load) tells a slow start from a failed one.
                raise AssertionError(f"{e}; the bridge wrote: {self.stdout()[-2000:]}") from None
        except BaseException:
            self.close()
            raise
        self._menu_owner = None

    def _fake_xdg_open(self):
        script = os.path.join(self.bin, "xdg-open")
        with open(script, "w") as f:
            f.write("#!/bin/sh\n"
                    f"for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '{self.opened_path}'\n"
                    f"echo -- >> '{self.opened_path}'\n"
                    "echo 'opener output is discarded'\n"
                    # Held: an opener in the foreground mode of plain window managers, which
                    # stays until "the browser" quits.
                    f"if [ -e '{self.hold_path}' ]; then echo $$ >> '{self.held_path}'; exec sleep 30; fi\n"
                    "exit 3\n")
        os.chmod(script, 0o755)

    def _ended(self):
        return self.process.poll() is not None

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def run(self, *command, check=True, timeout=30):
        done = subprocess.run(list(command), env=self.env, capture_output=True, timeout=timeout)
        if check and done.returncode != 0:
            raise AssertionError(f"{command} failed ({done.returncode}): {done.stderr.decode()}")
        return done.stdout.decode("utf-8", "replace")

    def find_window(self, visible_only=False):
        command = ["xdotool", "search"] + (["--onlyvisible"] if visible_only else []) + ["--name", f"^{TITLE}$"]
        ids = self.run(*command, check=False).split()
        return ids[0] if ids else None

    def screenshot(self, path):
        self.run("import", "-window", self.window, path)
        histogram = self.run("convert", path, "-format", "%c", "histogram:info:-")
        counts = {}
        for line in histogram.splitlines():
            match = re.match(r"\s*(\d+):.*?(#[0-9A-Fa-f]{6})", line)
            if match:
                counts[match.group(2).upper()] = int(match.group(1))
        return counts

    def send_close_request(self):
        """What a window manager sends for the close button: WM_PROTOCOLS / WM_DELETE_WINDOW."""
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                        ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                        ("data", ctypes.c_long * 5)]

        class XEvent(ctypes.Union):
            _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.POINTER(XEvent)]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        # libX11 reads the session's authority file from this process's environment.
        saved = os.environ.get("XAUTHORITY")
        os.environ["XAUTHORITY"] = self.env["XAUTHORITY"]
        try:
            display = x11.XOpenDisplay(self.env["DISPLAY"].encode())
        finally:
            if saved is None:
                del os.environ["XAUTHORITY"]
            else:
                os.environ["XAUTHORITY"] = saved
        if not display:
            raise AssertionError("cannot open the test display")
        try:
            event = XEvent()
            event.xclient.type = 33  # ClientMessage
            event.xclient.window = int(self.window)
            event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
            event.xclient.format = 32
            event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
            x11.XSendEvent(display, int(self.window), 0, 0, ctypes.byref(event))
            x11.XFlush(display)
        finally:
            x11.XCloseDisplay(display)

    def minimise(self):
        """What a window manager does to minimise the window (ICCCM's iconic state): it unmaps it,
        which GTK takes for a minimise it did not ask for. The session has no window manager for
        `xdotool windowminimize` to ask, so the test plays its part."""
        self.run("xdotool", "windowunmap", "--sync", self.window)

    def _bus(self, destination, path, method, *args):
        return self.run("gdbus", "call", "--session", "--dest", destination, "--object-path", path,
                        "--method", method, "--", *args)

    def menu_owner(self):
        """The bridge's connection on the session bus that exports the tray menu."""
        if self._menu_owner:
            return self._menu_owner
        names = re.findall(r"'(:[0-9.]+)'", self._bus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus.ListNames"))
        for name in names:
            # Other clients come and go meanwhile (gdbus itself among them).
            owner = self.run("gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                             "--object-path", "/org/freedesktop/DBus", "--method",
                             "org.freedesktop.DBus.GetConnectionUnixProcessID", "--", name, check=False)
            if f"uint32 {self.pid}," not in owner:
                continue
            probe = subprocess.run(["gdbus", "introspect", "--session", "--dest", name, "--object-path", MENU_PATH],
                                   env=self.env, capture_output=True, timeout=30)
            if probe.returncode == 0 and b"com.canonical.dbusmenu" in probe.stdout:
                self._menu_owner = name
                return name
        return None

    def tray_properties(self):
        return self._bus(wait_for(self.menu_owner, 30, "the tray on the bus"), ITEM_PATH,
                         "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem")

    def menu_items(self):
        """[(id, label or None, enabled, type)] of the menu's top level, in order."""
        layout = self._bus(wait_for(self.menu_owner, 30, "the tray on the bus"), MENU_PATH,
                           "com.canonical.dbusmenu.GetLayout", "0", "-1", "[]")
        items = []
        for item_id, props in re.findall(r"<\((\d+), \{(.*?)\}, @av \[\]\)>", layout):
            label = re.search(r"'label': <'(.*?)'>", props)
            kind = re.search(r"'type': <'(.*?)'>", props)
            items.append((int(item_id), label.group(1) if label else None,
                          "'enabled': <false>" not in props, kind.group(1) if kind else "standard"))
        return items

    def click(self, label):
        matches = [item_id for item_id, text, _, _ in self.menu_items() if text == label]
        if len(matches) != 1:
            raise AssertionError(f"no single menu item {label!r} in {self.menu_items()}")
        return subprocess.run(
            ["gdbus", "call", "--session", "--dest", self.menu_owner(), "--object-path", MENU_PATH,
             "--method", "com.canonical.dbusmenu.Event", "--", str(matches[0]), "clicked", "<0>", "0"],
            env=self.env, capture_output=True, timeout=30)

    def opened(self):
        if not os.path.exists(self.opened_path):
            return []
        with open(self.opened_path) as f:
            return [call.strip("\n").split("\n") for call in f.read().split("--\n") if call.strip()]

    def close(self):
        if self.process.poll() is None:
            try:
                os.kill(self.pid, signal.SIGINT)
            except (AttributeError, ProcessLookupError):
                pass
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self._stdout.close()
        self._stderr.close()
        report = sanitizer_report(self.stderr())
        shutil.rmtree(self.root, ignore_errors=True)
        if report:
            raise AssertionError("the bridge's sanitizer reported an error:\n" + report)


# The window's smallest and default inner sizes.
WINDOW_SIZES = [(320, 480), (380, 600)]
PAIRING_CODE = "K7QF-29XM"
BACKGROUND_RGB = (0x0C, 0x0C, 0x0C)
HAIRLINE_RGB = (0x1F, 0x1F, 0x1F)
# The code box's fill and border.
CODE_BOX_RGB = ((0x14, 0x14, 0x14), (0x2B, 0x2B, 0x2B))
# Columns at the window's right edge that the page's scroll bar may take; left out of every count.
SCROLL_BAR_MARGIN = 8


def write_identity_with_code(home):
    """A registered identity that still holds its pairing code: the page reads "Not paired",
    with the code in its code box."""
    folder = os.path.join(home, ".local", "share", "tavra")
    os.makedirs(folder)
    path = os.path.join(folder, "state.json")
    with open(path, "w") as f:
        json.dump({"bridge_id": "bridge-desktop-test", "signing_key_pem": "unused",
                   "verifying_key_pem": "unused", "platform": "linux-x64",
                   "pairing_code": PAIRING_CODE, "registered_at": "2026-01-01T00:00:00Z"}, f)
    os.chmod(path, 0o600)


class RowCounts:
    """What one row of a screenshot holds, counted once (the scroll bar's columns left out)."""

    def __init__(self):
        self.light = 0      # the footer's light button
        self.hairline = 0   # the hairline borders between the page's sections
        self.code_box = 0   # the code box's fill and border
        self.red = 0        # the "Quit" link (and red status dots)
        self.grey = 0       # muted grey text
        self.violet = 0     # the pairing code
        self.ink = 0        # how far the row's pixels are from the background, summed
        self.rightmost = -1  # the last column that is not background


class Shot:
    """A screenshot of the window, read pixel by pixel through ImageMagick."""

    def __init__(self, session, path):
        session.run("import", "-window", session.window, path)
        self.width, self.height = map(int, session.run("convert", path, "-format", "%w %h", "info:").split())
        self.raw = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], env=session.env,
                                  capture_output=True, timeout=30, check=True).stdout
        self._rows = None

    def rows(self):
        if self._rows is None:
            self._rows = [self._count(y) for y in range(self.height)]
        return self._rows

    def _count(self, y):
        counts = RowCounts()
        start = 3 * self.width * y
        for x in range(self.width - SCROLL_BAR_MARGIN):
            r, g, b = self.raw[start + 3 * x:start + 3 * x + 3]
            if (r, g, b) == BACKGROUND_RGB:
                continue
            counts.rightmost = x
            counts.ink += max(r, g, b) - BACKGROUND_RGB[0]
            if min(r, g, b) >= 0xD0:
                counts.light += 1
            elif (r, g, b) == HAIRLINE_RGB:
                counts.hairline += 1
            elif (r, g, b) in CODE_BOX_RGB:
                counts.code_box += 1
            elif r >= 0x60 and r - g >= 0x40 and r - b >= 0x40:
                counts.red += 1
            elif b >= 0x90 and r >= 0x60 and b - g >= 0x50:
                counts.violet += 1
            elif 0x40 <= max(r, g, b) and max(r, g, b) - min(r, g, b) < 0x10:
                counts.grey += 1
        return counts

    def runs(self, first, last, predicate):
        """The runs [top, bottom] of consecutive rows from `first` to `last` for which
        `predicate(counts)` holds."""
        found = []
        for y in range(first, last + 1):
            if predicate(self.rows()[y]):
                if found and found[-1][1] == y - 1:
                    found[-1][1] = y
                else:
                    found.append([y, y])
        return found


@unittest.skipIf(MISSING, SKIP_REASON)
class DesktopShellTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = DesktopSession()

    @classmethod
    def tearDownClass(cls):
        cls.session.close()

    def test_window_shows_the_status_page(self):
        session = self.session
        geometry = session.run("xdotool", "getwindowgeometry", session.window)
        self.assertIn("380x600", geometry)
        self.assertEqual(curl("/ui").status, 200, "the status page at /ui")
        shot = os.path.join(artefact_dir(), "desktop-window.png")

        def rendered():
            counts = session.screenshot(shot)
            total = sum(counts.values()) or 1
            return counts.get(PAGE_BACKGROUND, 0) / total > 0.3 and len(counts) >= 16

        try:
            wait_for(rendered, 60, "the status page to render")
        except AssertionError:
            self.fail(f"the window does not show the status page; see {shot}")

    def test_tray_item_and_menu(self):
        session = self.session
        properties = session.tray_properties()
        self.assertIn("'XAyatanaLabel': <'NIMO'>", properties)
        self.assertIn("'Title': <'NIMO bridge'>", properties)
        # An icon too: a host that shows icons only gives an item without one no room at all.
        # The host looks the name up in the item's theme path, which holds the drawn icon.
        icon = re.search(r"'IconName': <'([^']+)'>", properties)
        theme_path = re.search(r"'IconThemePath': <'([^']+)'>", properties)
        self.assertTrue(icon and theme_path, properties)
        icon_file = os.path.join(theme_path.group(1), icon.group(1) + ".png")
        size = session.run("identify", "-format", "%w %h", icon_file).split()
        self.assertGreaterEqual(min(int(side) for side in size), 22, size)
        # Mostly opaque: an icon that the panel shows, not a transparent square.
        opacity = session.run("convert", icon_file, "-alpha", "extract", "-format", "%[fx:mean]", "info:")
        self.assertGreater(float(opacity), 0.5, icon_file)
        items = [(label, enabled, kind) for _, label, enabled, kind in session.menu_items()]
        self.assertEqual(items, [
            ("Pair code: paired", False, "standard"),
            ("Bridge: unregistered", False, "standard"),
            (None, True, "separator"),
            ("Show window", True, "standard"),
            ("Copy pair code", True, "standard"),
            ("Open app.nimo.example", True, "standard"),
            ("Show data folder", True, "standard"),
            (None, True, "separator"),
            ("Restart bridge", True, "standard"),
            ("Quit nimo-bridge", True, "standard"),
        ])

    def test_close_hides_and_show_window_brings_it_back(self):
        session = self.session
        wait_for(lambda: session.find_window(visible_only=True), 10, "a visible window")
        session.send_close_request()
        wait_for(lambda: session.find_window(visible_only=True) is None, 10, "the window to hide")
        time.sleep(0.5)
        self.assertIsNone(session.process.poll(), "closing the window ended the bridge")
        self.assertEqual(curl("/health").status, 200)
        session.click("Show window")
        wait_for(lambda: session.find_window(visible_only=True), 10, "the window to come back")

    def test_show_window_brings_back_a_minimised_window(self):
        session = self.session
        wait_for(lambda: session.find_window(visible_only=True), 10, "a visible window")
        session.minimise()
        wait_for(lambda: session.find_window(visible_only=True) is None, 10, "the window to minimise")
        session.click("Show window")
        # Visible: mapped, and viewable (xdotool's --onlyvisible).
        wait_for(lambda: session.find_window(visible_only=True), 10, "the minimised window to come back")

    def test_copy_pair_code_fills_the_clipboard(self):
        session = self.session
        session.click("Copy pair code")

        def clipboard():
            done = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=session.env,
                                  capture_output=True, timeout=10)
            return done.stdout.decode() if done.returncode == 0 else None

        try:
            wait_for(lambda: clipboard() == "paired", 10, "the pair text on the clipboard")
        except AssertionError:
            self.fail(f"the clipboard holds {clipboard()!r}")

    def test_open_items_run_xdg_open(self):
        session = self.session
        session.click("Open app.nimo.example")
        session.click("Show data folder")
        wait_for(lambda: len(session.opened()) >= 2, 10, "two runs of xdg-open")
        data = os.path.join(session.home, ".local", "share", "tavra")
        self.assertEqual(session.opened(), [["https://app.nimo.example/app"], [data]])
        self.assertNotIn("opener output is discarded", session.stdout())
        self.assertIsNone(session.process.poll())

    def test_an_opener_that_stays_does_not_hold_the_window(self):
        session = self.session
        open(session.hold_path, "w").close()
        try:
            wait_for(lambda: session.find_window(visible_only=True), 10, "a visible window")
            for label in ("Open app.nimo.example", "Show data folder"):
                with open(session.opened_path, "w"):
                    pass
                session.click(label)
                wait_for(lambda: session.opened(), 10, "xdg-open to run")
                # The opener sleeps for 30 s; the loop must still handle a close request at once.
                session.send_close_request()
                wait_for(lambda: session.find_window(visible_only=True) is None, 5,
                         f"the window to hide while the opener of {label!r} runs")
                session.click("Show window")
                wait_for(lambda: session.find_window(visible_only=True), 5, "the window to come back")
            self.assertEqual(curl("/health").status, 200)
            self.assertNotIn("opener output is discarded", session.stdout())
        finally:
            os.remove(session.hold_path)
            if os.path.exists(session.held_path):
                with open(session.held_path) as f:
                    for pid in f.read().split():
                        try:
                            os.kill(int(pid), signal.SIGTERM)
                        except ProcessLookupError:
                            pass
                os.remove(session.held_path)
            with open(session.opened_path, "w"):
                pass

    def _visible_panel(self, title):
        found = self.session.run("xdotool", "search", "--onlyvisible", "--name", f"^{title}$", check=False).split()
        return found[0] if found else None

    def _answer_panel(self, title, *keys, text=None):
        session = self.session
        panel = wait_for(lambda: self._visible_panel(title), 30, f"the {title!r} panel")
        session.run("xdotool", "windowfocus", "--sync", panel)
        if text is not None:
            session.run("xdotool", "key", "--clearmodifiers", "ctrl+a")
            session.run("xdotool", "type", "--delay", "20", text)
        session.run("xdotool", "key", *keys)

    def _command_in_background(self, name, body):
        return subprocess.Popen(
            ["curl", "-sS", "--noproxy", "*", "--max-time", "90", "-X", "POST", "-H", "Content-Type: application/json",
             "--data-binary", body, "-w", "\n%{http_code}", f"http://127.0.0.1:47711/cmd/{name}"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def _reply(self, request):
        out, _ = request.communicate(timeout=120)
        body, _, status = out.decode().rpartition("\n")
        return int(status), body

    def test_dialogs_run_native_panels(self):
        cancelled = self._command_in_background("pick_folder", "null")
        wait_for(lambda: cancelled.poll() is not None or self._visible_panel("Open Folder"), 30,
                 "the folder panel or an answer")
        if cancelled.poll() is not None:
            status, body = self._reply(cancelled)
            self.fail(f"pick_folder answered without a panel: {status} {body}")
        self._answer_panel("Open Folder", "Escape")
        self.assertEqual(self._reply(cancelled), (200, "null"))

        target = os.path.join(self.session.root, "saved", "notes.md")
        os.makedirs(os.path.dirname(target))
        saving = self._command_in_background("save_text_file_dialog",
                                             '{"content": "h\\u00e9llo", "defaultName": "notes.md"}')
        self._answer_panel("Save File", "Return", text=target)
        self.assertEqual(self._reply(saving), (200, '{"path":"%s"}' % target))
        with open(target, encoding="utf-8") as f:
            self.assertEqual(f.read(), "h\u00e9llo")


@unittest.skipIf(MISSING, SKIP_REASON)
class WindowSizesTest(unittest.TestCase):
    """The status page in the real window at its smallest and its default size, with the pairing
    code shown: the pair line whole and the footer, scrolled to, whole. Screenshots are kept in the
    artefacts folder."""

    @classmethod
    def setUpClass(cls):
        cls.session = DesktopSession(prepare_home=write_identity_with_code)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()

    def steady_shot(self, path, size):
        """A screenshot once the window has the size, shows the page (its hairlines are drawn)
        and has stopped changing."""
        previous = None

        def steady():
            nonlocal previous
            shot = Shot(self.session, path)
            if (shot.width, shot.height) != size:
                previous = None
                return None
            same = previous is not None and previous.raw == shot.raw
            previous = shot
            return shot if same and len(self.hairlines(shot)) >= 2 else None

        return wait_for(steady, 30, f"a steady {size[0]}x{size[1]} window")

    def wheel(self, button, size):
        session = self.session
        session.run("xdotool", "mousemove", "--window", session.window, "40", str(size[1] // 2),
                    "click", "--repeat", "8", "--delay", "40", button)
        # Out of the window, so that no row is drawn hovered.
        session.run("xdotool", "mousemove", "1020", "760")

    def hairlines(self, shot):
        return shot.runs(0, shot.height - 1, lambda row: row.hairline > shot.width // 2)

    def pair_card(self, shot):
        """The rows of the pairing card above its code box, and the code box's top (None when
        the box is not shown)."""
        lines = self.hairlines(shot)
        self.assertGreaterEqual(len(lines), 2, "the title bar's and the pairing card's borders")
        top, bottom = lines[0][1] + 1, lines[1][0] - 1
        boxes = shot.runs(top, bottom, lambda row: row.code_box > shot.width // 2)
        return top, (boxes[0][0] - 1 if boxes else bottom), (boxes[0][0] if boxes else None)

    def show_pairing_code(self, shot):
        """Clicks "Show pairing code": the card's rightmost text, wherever the layout puts it."""
        top, bottom, _ = self.pair_card(shot)
        y = max(range(top, bottom + 1), key=lambda row: shot.rows()[row].rightmost)
        x = shot.rows()[y].rightmost
        line = next(run for run in shot.runs(top, bottom, lambda row: row.rightmost >= 0) if run[0] <= y <= run[1])
        session = self.session
        session.run("xdotool", "mousemove", "--window", session.window, str(x - 6), str((line[0] + line[1]) // 2),
                    "click", "1")
        session.run("xdotool", "mousemove", "1020", "760")

    def test_pair_line_and_footer_at_each_size(self):
        session = self.session
        self.assertEqual(curl("/ui").status, 200, "the status page at /ui")
        folder = artefact_dir()
        default = WINDOW_SIZES[-1]
        shot = self.steady_shot(os.path.join(folder, "desktop-window-start.png"), default)
        self.show_pairing_code(shot)
        card_ink = {}
        try:
            for size in WINDOW_SIZES:
                name = f"desktop-window-{size[0]}x{size[1]}"
                session.run("xdotool", "windowsize", session.window, str(size[0]), str(size[1]))
                self.wheel("4", size)
                top_path = os.path.join(folder, name + "-top.png")
                shot = self.steady_shot(top_path, size)

                # The code box is shown, with the code in it; above it the title line and the pair
                # line. Their ink is compared between the sizes below: a line cut short at one
                # size (it would be cut at another place at the other) changes it.
                top, bottom, code_top = self.pair_card(shot)
                self.assertIsNotNone(code_top, f"the code box is not shown; see {top_path}")
                violet = sum(row.violet for row in shot.rows()[code_top:code_top + 40])
                self.assertGreater(violet, 20, f"no pairing code in the code box; see {top_path}")
                text_lines = shot.runs(top, bottom, lambda row: row.ink > 0)
                self.assertGreaterEqual(len(text_lines), 2, f"title and pair line; see {top_path}")
                card_ink[size] = sum(row.ink for row in shot.rows()[top:bottom + 1])

                # Scrolled to the end, the footer is whole: the light button, below it the links
                # (the red "Quit" among them), then the footer's bottom padding.
                self.wheel("5", size)
                bottom_path = os.path.join(folder, name + "-bottom.png")
                shot = self.steady_shot(bottom_path, size)
                buttons = shot.runs(0, shot.height - 1, lambda row: row.light > shot.width // 2)
                self.assertTrue(buttons, f"no footer button; see {bottom_path}")
                button = buttons[-1]
                self.assertGreaterEqual(button[1] - button[0], 20, f"footer button cut; see {bottom_path}")
                self.assertLess(button[1], shot.height - 1, f"footer button cut; see {bottom_path}")
                below = shot.rows()[button[1] + 1:]
                self.assertGreater(sum(row.red for row in below), 10, f"no Quit link; see {bottom_path}")
                self.assertGreater(sum(row.grey for row in below), 20, f"no Logs and About; see {bottom_path}")
                self.assertEqual([row.ink for row in below[-4:]], [0] * 4,
                                 f"the links reach the window's bottom edge; see {bottom_path}")
        finally:
            session.run("xdotool", "windowsize", session.window, str(default[0]), str(default[1]), check=False)

        smallest, largest = card_ink[WINDOW_SIZES[0]], card_ink[WINDOW_SIZES[-1]]
        self.assertLess(abs(smallest - largest), 0.02 * largest,
                        f"the pairing card's text differs between the sizes (ink {card_ink}): cut at one of them")


@unittest.skipIf(MISSING, SKIP_REASON)
class MenuExitTest(unittest.TestCase):
    def test_restart_and_quit_end_the_process_with_status_0(self):
        for label in ("Restart bridge", "Quit nimo-bridge"):
            session = DesktopSession()
            try:
                session.click(label)
                # dbus-run-session and xvfb-run pass the bridge's exit status on.
                self.assertEqual(session.process.wait(timeout=30), 0, f"{label}: {session.stderr()}")
                self.assertFalse(port_open())
            finally:
                session.close()


class NoDisplayTest(unittest.TestCase):
    def test_without_a_display_the_bridge_serves_headless(self):
        with Bridge(env={"NIMO_BRIDGE_NO_WINDOW": None, "DISPLAY": None, "WAYLAND_DISPLAY": None}) as bridge:
            wait_for(lambda: "falling back to headless wait" in bridge.stdout(), 20, "the fallback line")
            self.assertRegex(bridge.stdout(),
                             r"ERROR nimo_bridge: window loop failed: cannot open display: .*; "
                             r"falling back to headless wait")
            self.assertEqual(curl("/health").status, 200)
            bridge.stop()
            self.assertEqual(bridge.process.returncode, 0)


if __name__ == "__main__":
    unittest.main()
