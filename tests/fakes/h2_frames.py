"""Raw HTTP/2 frames, for clients that no library would play: streams left unfinished, header
blocks cut short, windows never opened. Header blocks are written as HPACK literals without
indexing or Huffman coding; of what comes back only the frames and the `:status` are read."""

import socket
import struct
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
INITIAL_WINDOW_SIZE = 0x4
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


def request_fields(method, path, extra=()):
    return [(":method", method), (":scheme", "http"), (":authority", HOST), (":path", path), *extra]


def settings(**entries):
    ids = {"initial_window_size": INITIAL_WINDOW_SIZE}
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


# The Huffman codes of the digits (RFC 7541 appendix B), enough for a `:status` value.
_DIGITS = {"00000": "0", "00001": "1", "00010": "2", "011001": "3", "011010": "4", "011011": "5",
           "011100": "6", "011101": "7", "011110": "8", "011111": "9"}
_STATIC_STATUS = {8: 200, 9: 204, 10: 206, 11: 304, 12: 400, 13: 404, 14: 500}


def status_of(block):
    """The `:status` of a response header block as the bridge writes it: first, indexed from the
    static table or a literal with its name indexed."""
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

    def __init__(self, timeout=10, **entries):
        self.sock = socket.create_connection(("127.0.0.1", 47711), timeout=timeout)
        self.buffer = b""
        self.send(opening(**entries))

    def send(self, *frames):
        self.sock.sendall(b"".join(frames))

    def close(self):
        self.sock.close()

    def next_frame(self, timeout):
        """(type, flags, stream, payload), or None when the bridge closed the connection; raises
        socket.timeout when nothing whole came within `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buffer) >= 9:
                length = int.from_bytes(self.buffer[:3], "big")
                if len(self.buffer) >= 9 + length:
                    kind, flags = self.buffer[3], self.buffer[4]
                    stream = int.from_bytes(self.buffer[5:9], "big") & 0x7FFFFFFF
                    payload = self.buffer[9:9 + length]
                    self.buffer = self.buffer[9 + length:]
                    return kind, flags, stream, payload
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
