"""Raw HTTP/2 frames, for clients that no library would play: streams left unfinished, header
blocks cut short, windows never opened. Header blocks are written as HPACK literals without
indexing or Huffman coding; of what comes back only the frames and the `:status` are read."""

import asyncio
import select
import socket
import struct
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
HEADER_TABLE_SIZE, MAX_CONCURRENT_STREAMS, INITIAL_WINDOW_SIZE = 0x1, 0x3, 0x4
NO_ERROR, CANCEL = 0x0, 0x8
HOST = "127.0.0.1:47711"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def _integer(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def header_block(fields):
    block = b""
    for name, value in fields:
        name, value = name.encode(), value.encode()
        block += b"\x00" + _integer(len(name), 7) + name + _integer(len(value), 7) + value
    return block


def request_fields(method, path, extra=(), authority=HOST):
    return [(":method", method), (":scheme", "http"), (":authority", authority), (":path", path), *extra]


def settings(**entries):
    # header_table_size=0 keeps the bridge from indexing what it sends in its dynamic table, so
    # that status_of reads every answer's status, not only the first of each value.
    ids = {"initial_window_size": INITIAL_WINDOW_SIZE, "header_table_size": HEADER_TABLE_SIZE}
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", ids[k], v) for k, v in entries.items()))


def opening(**entries):
    """The preface, our settings and the acknowledgement of the bridge's."""
    return PREFACE + settings(**entries) + frame(SETTINGS, ACK, 0)


def headers(stream, fields, end_stream=False, end_headers=True):
    flags = (END_STREAM if end_stream else 0) | (END_HEADERS if end_headers else 0)
    return frame(HEADERS, flags, stream, header_block(fields))


def data(stream, payload, end_stream=False):
    return frame(DATA, END_STREAM if end_stream else 0, stream, payload)


def window_update(stream, increment):
    return frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", increment))


# The largest connection window a peer may have: what the bridge sends is never held back by ours.
WIDE_OPEN = window_update(0, (1 << 31) - 1 - 65535)
MAX_FRAME = 16384


def split_frame(buffer):
    """(frame, rest) when `buffer` begins with a whole frame, else (None, buffer)."""
    if len(buffer) < 9:
        return None, buffer
    length = int.from_bytes(buffer[:3], "big")
    if len(buffer) < 9 + length:
        return None, buffer
    kind, flags = buffer[3], buffer[4]
    stream = int.from_bytes(buffer[5:9], "big") & 0x7FFFFFFF
    return (kind, flags, stream, bytes(buffer[9:9 + length])), buffer[9 + length:]


def data_frames(stream, size):
    """`size` bytes of DATA on `stream`, in frames of at most the default frame size."""
    return b"".join(data(stream, b"x" * min(MAX_FRAME, size - at)) for at in range(0, size, MAX_FRAME))


class SendWindows:
    """What the bridge lets this client send: the connection's window and each stream's, as its
    SETTINGS (the streams' initial window) and WINDOW_UPDATE frames set them (RFC 9113 6.9);
    also how many streams it lets this client have open at once."""

    def __init__(self):
        self.initial = 65535
        self.connection = 65535
        self.streams = {}
        self.max_streams = None  # no limit until its SETTINGS say one

    def open(self, stream):
        self.streams.setdefault(stream, self.initial)

    def see(self, got):
        if got is None:
            return
        kind, flags, stream, payload = got
        if kind == SETTINGS and not flags & ACK:
            for at in range(0, len(payload) - 5, 6):
                ident, value = struct.unpack(">HI", payload[at:at + 6])
                if ident == INITIAL_WINDOW_SIZE:
                    for known in self.streams:
                        self.streams[known] += value - self.initial
                    self.initial = value
                elif ident == MAX_CONCURRENT_STREAMS:
                    self.max_streams = value
        elif kind == WINDOW_UPDATE and len(payload) == 4:
            increment = struct.unpack(">I", payload)[0] & 0x7FFFFFFF
            if stream == 0:
                self.connection += increment
            elif stream in self.streams:
                self.streams[stream] += increment

    def room(self, stream):
        return max(0, min(self.connection, self.streams.get(stream, 0)))

    def spend(self, stream, n):
        self.connection -= n
        self.streams[stream] -= n


def is_reset(got, stream):
    return got is not None and got[0] == RST_STREAM and got[2] == stream


class _Pushes:
    """The bookkeeping of DATA pushed on several streams at once, as far as the windows allow:
    a stream stops at its total or when the bridge resets it."""

    def __init__(self, totals, windows, end=False):
        self.left = dict(totals)
        self.sent = {stream: 0 for stream in totals}
        self.reset = set()
        self.windows = windows
        # With `end`, the last DATA frame of each stream ends it; those still to end.
        self.unended = set(totals) if end else set()
        for stream in totals:
            windows.open(stream)

    def see(self, got):
        for stream in self.left:
            if is_reset(got, stream):
                self.reset.add(stream)
                self.left[stream] = 0
                self.unended.discard(stream)

    def next_frames(self):
        """DATA frames that the windows let go now, and the bookkeeping of them; b"" if none."""
        out = b""
        for stream, left in self.left.items():
            n = min(left, self.windows.room(stream), MAX_FRAME)
            if n > 0 or (left == 0 and stream in self.unended):
                self.left[stream] -= n
                ends = self.left[stream] == 0 and stream in self.unended
                out += data(stream, b"x" * n, end_stream=ends)
                self.windows.spend(stream, n)
                self.sent[stream] += n
                if ends:
                    self.unended.discard(stream)
        return out

    def done(self):
        return not any(self.left.values()) and not self.unended


# The Huffman codes of the digits (RFC 7541 appendix B), enough for a `:status` value.
_DIGITS = {"00000": "0", "00001": "1", "00010": "2", "011001": "3", "011010": "4", "011011": "5",
           "011100": "6", "011101": "7", "011110": "8", "011111": "9"}
_STATIC_STATUS = {8: 200, 9: 204, 10: 206, 11: 304, 12: 400, 13: 404, 14: 500}


def status_of(block):
    """The `:status` of a response header block as the bridge writes it: first, indexed from the
    static table or a literal with its name indexed, after any dynamic table size updates."""
    while block[0] & 0xE0 == 0x20:  # a size update: a 5-bit prefix integer
        at = 1
        if block[0] & 0x1F == 0x1F:
            while block[at] & 0x80:
                at += 1
            at += 1
        block = block[at:]
    first = block[0]
    if first & 0x80:
        return _STATIC_STATUS[first & 0x7F]
    length_byte = block[1]
    value = block[2:2 + (length_byte & 0x7F)]
    if not length_byte & 0x80:
        return int(value.decode())
    bits, digits = "".join(f"{b:08b}" for b in value), ""
    while bits and not set(bits) <= {"1"}:
        for size in (5, 6):
            if bits[:size] in _DIGITS:
                digits += _DIGITS[bits[:size]]
                bits = bits[size:]
                break
        else:
            raise ValueError(f"not a status: {value!r}")
    return int(digits)


class Peer:
    """One raw HTTP/2 connection to the bridge."""

    def __init__(self, timeout=10, wide_open=False, **entries):
        self.sock = socket.create_connection(("127.0.0.1", 47711), timeout=timeout)
        self.buffer = b""
        self.windows = SendWindows()
        self.send(opening(**entries) + (WIDE_OPEN if wide_open else b""))

    def send(self, *frames):
        self.sock.sendall(b"".join(frames))

    def close(self):
        self.sock.close()

    def next_frame(self, timeout):
        """(type, flags, stream, payload), or None when the bridge closed the connection; raises
        socket.timeout when nothing whole came within `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            got, self.buffer = split_frame(self.buffer)
            if got is not None:
                self.windows.see(got)
                return got
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout()
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except (ConnectionResetError, BrokenPipeError):
                return None
            if not chunk:
                return None
            self.buffer += chunk

    def arrived(self):
        """The frames that have arrived by now, without waiting; None last when the connection
        ended."""
        seen = []
        while True:
            got, self.buffer = split_frame(self.buffer)
            if got is not None:
                self.windows.see(got)
                seen.append(got)
                continue
            if not select.select([self.sock], [], [], 0)[0]:
                return seen
            try:
                chunk = self.sock.recv(65536)
            except (ConnectionResetError, BrokenPipeError):
                chunk = b""
            if not chunk:
                return seen + [None]
            self.buffer += chunk

    def push(self, totals, timeout, end=False):
        """Sends DATA on each stream of `totals` ({stream: bytes}) as far as the bridge's windows
        let it, until each has sent its total (ending the stream with its last frame if `end`)
        or was reset, or `timeout` runs out. Returns ({stream: bytes sent}, the frames received
        meanwhile)."""
        pushes, seen = _Pushes(totals, self.windows, end), []
        deadline = time.monotonic() + timeout
        while not pushes.done() and time.monotonic() < deadline:
            for got in self.arrived():
                seen.append(got)
                pushes.see(got)
            if seen and seen[-1] is None:
                break
            out = pushes.next_frames()
            if out:
                self.send(out)
                continue
            try:
                got = self.next_frame(max(0.0, deadline - time.monotonic()))
            except socket.timeout:
                break
            seen.append(got)
            pushes.see(got)
            if got is None:
                break
        return pushes.sent, seen

    def frames_until(self, done, timeout):
        """Frames until `done(frame)` holds, the connection ends (None last) or time runs out."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            try:
                got = self.next_frame(max(0.0, deadline - time.monotonic()))
            except socket.timeout:
                return seen
            seen.append(got)
            if got is None or done(got):
                return seen


class AsyncPeer:
    """One raw HTTP/2 connection over asyncio, for load tests that hold many at once."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        self.buffer = b""
        self.windows = SendWindows()

    @classmethod
    async def open(cls, timeout=30, wide_open=False, **entries):
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", 47711), timeout)
        peer = cls(reader, writer)
        await peer.send(opening(**entries) + (WIDE_OPEN if wide_open else b""))
        return peer

    async def send(self, *frames):
        self.writer.write(b"".join(frames))
        await self.writer.drain()

    def close(self):
        try:
            self.writer.transport.abort()
        except Exception:
            pass

    async def next_frame(self, timeout):
        """Like Peer.next_frame: a frame, None at the connection's end, asyncio.TimeoutError."""
        deadline = time.monotonic() + timeout
        while True:
            got, self.buffer = split_frame(self.buffer)
            if got is not None:
                self.windows.see(got)
                return got
            try:
                chunk = await asyncio.wait_for(self.reader.read(65536), max(0.0, deadline - time.monotonic()))
            except (ConnectionError, OSError):
                return None
            if not chunk:
                return None
            self.buffer += chunk

    async def frames_until(self, done, timeout):
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            try:
                got = await self.next_frame(max(0.0, deadline - time.monotonic()))
            except asyncio.TimeoutError:
                return seen
            seen.append(got)
            if got is None or done(got):
                return seen

    async def push(self, totals, timeout, quiet=None, end=False):
        """Like Peer.push; also stops once no window opened for `quiet` seconds."""
        pushes, seen = _Pushes(totals, self.windows, end), []
        deadline = time.monotonic() + timeout
        while not pushes.done():
            out = pushes.next_frames()
            if out:
                try:
                    await self.send(out)
                except (ConnectionError, OSError):
                    break
                continue
            left = deadline - time.monotonic()
            if left <= 0:
                break
            try:
                got = await self.next_frame(min(left, quiet) if quiet else left)
            except asyncio.TimeoutError:
                break
            seen.append(got)
            pushes.see(got)
            if got is None:
                break
        return pushes.sent, seen
