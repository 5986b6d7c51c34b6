#!/usr/bin/env python3
"""Times a desktop program from exec to its window's first paint of the page, on a virtual
display (Xvfb) of its own.

    paint_probe.py RUNS TITLE BACKGROUND PROGRAM [ARG...]

Starts Xvfb, then PROGRAM once untimed (its first start fills the web view's caches) and RUNS
times timed, with DISPLAY pointing at the virtual display and the rest of the environment
inherited (run it under dbus-run-session for a session bus). Each run is timed from just before
the spawn to two moments, seen by polling the display through libX11 every 2 ms:
  mapped: a top-level window named TITLE is viewable;
  page:   a capture of that window (XGetImage) is mostly BACKGROUND (#RRGGBB) with at least
          0.1 % of its pixels another colour (the page's text), i.e. the page has been painted
          and is no longer the toolkit's blank window.
Each run is then stopped with SIGTERM (SIGKILL for its process group after 10 s). Prints:
  mapped p50_ms=.. min_ms=.. max_ms=.. runs_ms=a,b,...
  page p50_ms=.. min_ms=.. max_ms=.. runs_ms=a,b,...
  poll p50_ms=..   (the cost of one capture and check: the resolution of the page figure)
Exits 3 with a line on stderr when Xvfb or libX11 is missing, 1 when a run fails.

Polling goes through libX11 with ctypes rather than xdotool/xwd processes: one capture is a
round trip to the X server, not a process start, so the resolution stays at a few milliseconds.
The 2 ms pause keeps the single-threaded X server free to serve the program's own drawing.
"""

import ctypes
import ctypes.util
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

POLL_PAUSE_S = 0.002
RUN_TIMEOUT_S = 60
TEXT_FRACTION = 0.001


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
                ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong), ("class_", ctypes.c_int),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class XImage(ctypes.Structure):
    # The leading fields only: the image is read, never built, so the function table after
    # them is not needed.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


IS_VIEWABLE = 2
Z_PIXMAP = 2
ALL_PLANES = 0xFFFFFFFF
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


class Display:
    """The virtual display seen through libX11: finds the window and captures it."""

    def __init__(self, name):
        path = ctypes.util.find_library("X11")
        if not path:
            raise LookupError("libX11 not found")
        x = ctypes.CDLL(path)
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                           ctypes.POINTER(XWindowAttributes)]
        x.XGetImage.restype = ctypes.POINTER(XImage)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        # A window may go away between two requests: its errors are expected, and the default
        # handler would end this process.
        self._on_error = ERROR_HANDLER(lambda display, event: 0)
        x.XSetErrorHandler(self._on_error)
        self.x = x
        self.display = x.XOpenDisplay(name.encode())
        if not self.display:
            raise LookupError("cannot open display " + name)
        self.root = x.XDefaultRootWindow(self.display)

    def close(self):
        self.x.XCloseDisplay(self.display)

    def find_viewable(self, title):
        """The viewable top-level window named `title` with its size, or None."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children = ctypes.POINTER(ctypes.c_ulong)()
        count = ctypes.c_uint()
        if not self.x.XQueryTree(self.display, self.root, ctypes.byref(root), ctypes.byref(parent),
                                 ctypes.byref(children), ctypes.byref(count)):
            return None
        try:
            for i in range(count.value):
                window = children[i]
                name = ctypes.c_char_p()
                if not self.x.XFetchName(self.display, window, ctypes.byref(name)):
                    continue
                matches = name.value == title.encode()
                self.x.XFree(name)
                if not matches:
                    continue
                attributes = XWindowAttributes()
                if (self.x.XGetWindowAttributes(self.display, window, ctypes.byref(attributes))
                        and attributes.map_state == IS_VIEWABLE):
                    return window, attributes.width, attributes.height
            return None
        finally:
            if children:
                self.x.XFree(children)

    def shows_page(self, window, width, height, background):
        """Whether the window's pixels are mostly `background` with some text on it."""
        image = self.x.XGetImage(self.display, window, 0, 0, width, height, ALL_PLANES, Z_PIXMAP)
        if not image:
            return False
        try:
            img = image.contents
            if img.bits_per_pixel != 32:
                raise LookupError(f"unexpected capture format: {img.bits_per_pixel} bits per pixel")
            data = ctypes.string_at(img.data, img.bytes_per_line * img.height)
            order = "big" if img.byte_order else "little"
            total = img.width * img.height
        finally:
            self.x.XDestroyImage(image)
        # Counted as byte strings, which runs in C: the byte above the 24 colour bits is padding
        # (0x00 or 0xFF), so the pattern can only match at a pixel's start.
        on_background = sum(data.count(pad.to_bytes(4, order))
                            for pad in (background, background | 0xFF000000))
        return on_background * 2 >= total and total - on_background >= total * TEXT_FRACTION


def start_xvfb():
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                               "-screen", "0", "1280x800x24"],
                              pass_fds=[write_end], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as numbers:
        number = numbers.readline().strip()
    if not number:
        server.kill()
        server.wait()
        raise LookupError("Xvfb did not start")
    return server, ":" + number


def summary(name, values):
    listed = ",".join(f"{v:.1f}" for v in values)
    return (f"{name} p50_ms={statistics.median(values):.1f} min_ms={min(values):.1f} "
            f"max_ms={max(values):.1f} runs_ms={listed}")


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
    # The web view's helper processes share the run's process group; none outlives the run.
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def one_run(display, env, title, background, program, polls):
    """(mapped ms, page ms) of one start, or raises RuntimeError."""
    start = time.monotonic_ns()
    process = subprocess.Popen(program, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    mapped = None
    try:
        while True:
            now = time.monotonic_ns()
            if (now - start) / 1e9 > RUN_TIMEOUT_S:
                raise RuntimeError(f"no page within {RUN_TIMEOUT_S} s (window mapped: {mapped})")
            if process.poll() is not None:
                raise RuntimeError(f"{program[0]} ended with status {process.returncode}")
            found = display.find_viewable(title)
            if found:
                if mapped is None:
                    mapped = (time.monotonic_ns() - start) / 1e6
                before = time.monotonic_ns()
                painted = display.shows_page(*found, background)
                polls.append((time.monotonic_ns() - before) / 1e6)
                if painted:
                    return mapped, (time.monotonic_ns() - start) / 1e6
            time.sleep(POLL_PAUSE_S)
    finally:
        stop(process)


def main(argv):
    if len(argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    runs, title, colour, program = int(argv[1]), argv[2], argv[3], argv[4:]
    background = int(colour.lstrip("#"), 16)
    if shutil.which("Xvfb") is None:
        print("Xvfb is not installed", file=sys.stderr)
        return 3
    server, name = start_xvfb()
    try:
        try:
            display = Display(name)
        except LookupError as e:
            print(str(e), file=sys.stderr)
            return 3
        env = dict(os.environ, DISPLAY=name)
        mapped, page, polls = [], [], []
        try:
            for run in range(runs + 1):
                m, p = one_run(display, env, title, background, program, polls)
                if run > 0:  # the first start fills the caches
                    mapped.append(m)
                    page.append(p)
        except RuntimeError as e:
            print(str(e), file=sys.stderr)
            return 1
        finally:
            display.close()
        print(summary("mapped", mapped))
        print(summary("page", page))
        print(f"poll p50_ms={statistics.median(polls):.1f}")
        return 0
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
