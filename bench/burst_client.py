#!/usr/bin/env python3
"""A burst of uploads that never end, for the memory-after-a-burst case (bench/cases/85-burst.sh).

HTTP/2 connections (prior knowledge) each open a few `POST /cmd/get_current_time` streams and push
DATA on them as far as the bridge's flow-control windows let them, never ending a stream; HTTP/1.1
connections each send the same request with a Content-Length they never reach. Once every upload
has sent its bytes or has been held still for --quiet seconds, the burst stands for --hold
seconds; then every connection is cut at once, and the script exits.

Prints one line when the burst stands ("pushed ...") and one when it is gone ("closed"). Standard
library only; talks to 127.0.0.1."""

import argparse
import asyncio
import resource
import struct
import sys
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, SETTINGS, WINDOW_UPDATE = 0x0, 0x1, 0x4, 0x8
ACK, END_HEADERS = 0x1, 0x4
INITIAL_WINDOW_SIZE = 0x4
MAX_FRAME = 16384
PATH = "/cmd/get_current_time"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name, value):
    """An HPACK literal without indexing, no Huffman coding (short names and values only)."""
    name, value = name.encode(), value.encode()
    assert len(name) < 127 and len(value) < 127
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


class Totals:
    def __init__(self):
        self.h2_bytes = 0
        self.h1_bytes = 0
        self.refused = 0
        self.stalled = 0
        self.cut_by_bridge = 0


async def connect(args, totals, connections):
    """A connection to the bridge, kept in `connections` to be cut with the rest; None when it
    was refused."""
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", args.port)
    except OSError:
        totals.refused += 1
        return None
    connections.append(writer)
    return reader, writer


async def h2_connection(args, totals, connections):
    opened = await connect(args, totals, connections)
    if not opened:
        return
    reader, writer = opened
    authority = f"127.0.0.1:{args.port}"
    block = b"".join(literal(n, v) for n, v in (
        (":method", "POST"), (":scheme", "http"), (":authority", authority), (":path", PATH),
        ("content-type", "application/json")))
    streams = [1 + 2 * i for i in range(args.h2_streams)]
    writer.write(PREFACE + frame(SETTINGS, 0, 0) + frame(SETTINGS, ACK, 0) +
                 b"".join(frame(HEADERS, END_HEADERS, s, block) for s in streams))
    # What the bridge lets this client send (RFC 9113 6.9): 65,535 bytes until its SETTINGS
    # and WINDOW_UPDATE frames say otherwise.
    initial, connection = 65535, 65535
    windows = {s: 65535 for s in streams}
    left = {s: args.body for s in streams}
    buffer = b""
    piece = b"x" * MAX_FRAME
    try:
        while any(left.values()):
            out = []
            for s in streams:
                while left[s] and min(connection, windows[s]) > 0:
                    n = min(left[s], windows[s], connection, MAX_FRAME)
                    out.append(frame(DATA, 0, s, piece[:n]))
                    left[s] -= n
                    windows[s] -= n
                    connection -= n
                    totals.h2_bytes += n
            if out:
                writer.write(b"".join(out))
                await writer.drain()
                continue
            # No window left: wait for the bridge to open one, or call this upload held.
            try:
                chunk = await asyncio.wait_for(reader.read(65536), args.quiet)
            except asyncio.TimeoutError:
                totals.stalled += 1
                break
            if not chunk:
                totals.cut_by_bridge += 1
                break
            buffer += chunk
            while len(buffer) >= 9 and len(buffer) >= 9 + int.from_bytes(buffer[:3], "big"):
                length = int.from_bytes(buffer[:3], "big")
                kind, flags = buffer[3], buffer[4]
                stream = int.from_bytes(buffer[5:9], "big") & 0x7FFFFFFF
                payload, buffer = buffer[9:9 + length], buffer[9 + length:]
                if kind == SETTINGS and not flags & ACK:
                    for at in range(0, len(payload) - 5, 6):
                        ident, value = struct.unpack(">HI", payload[at:at + 6])
                        if ident == INITIAL_WINDOW_SIZE:
                            for s in windows:
                                windows[s] += value - initial
                            initial = value
                elif kind == WINDOW_UPDATE and len(payload) == 4:
                    increment = struct.unpack(">I", payload)[0] & 0x7FFFFFFF
                    if stream == 0:
                        connection += increment
                    elif stream in windows:
                        windows[stream] += increment
    except (ConnectionError, OSError):
        totals.cut_by_bridge += 1


async def h1_upload(args, totals, connections):
    opened = await connect(args, totals, connections)
    if not opened:
        return
    reader, writer = opened
    # One byte short of what the head promises: the body never ends.
    writer.write(f"POST {PATH} HTTP/1.1\r\nHost: 127.0.0.1:{args.port}\r\n"
                 f"Content-Type: application/json\r\nContent-Length: {args.body}\r\n\r\n".encode())
    piece = b" " * 65536
    left = args.body - 1
    try:
        while left:
            n = min(left, len(piece))
            writer.write(piece[:n])
            try:
                await asyncio.wait_for(writer.drain(), args.quiet)
            except asyncio.TimeoutError:
                totals.stalled += 1
                break
            left -= n
            totals.h1_bytes += n
    except (ConnectionError, OSError):
        totals.cut_by_bridge += 1


async def burst(args):
    """Every upload pushes what it can; the connections stay open (in `connections`) until the
    burst is cut."""
    totals, connections = Totals(), []
    started = time.monotonic()
    await asyncio.gather(*(h2_connection(args, totals, connections) for _ in range(args.h2)),
                         *(h1_upload(args, totals, connections) for _ in range(args.h1)))
    print(f"pushed h2_connections={args.h2} h2_streams={args.h2 * args.h2_streams} h2_mib={totals.h2_bytes / 2**20:.1f} "
          f"h1_uploads={args.h1} h1_mib={totals.h1_bytes / 2**20:.1f} held_still={totals.stalled} "
          f"cut_by_bridge={totals.cut_by_bridge} refused={totals.refused} "
          f"seconds={time.monotonic() - started:.1f}", flush=True)
    await asyncio.sleep(args.hold)
    for writer in connections:
        writer.transport.abort()
    await asyncio.sleep(0)
    print("closed", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=47711)
    parser.add_argument("--h2", type=int, default=300, help="HTTP/2 connections")
    parser.add_argument("--h2-streams", type=int, default=3, help="pushing streams on each")
    parser.add_argument("--h1", type=int, default=300, help="HTTP/1.1 uploads")
    parser.add_argument("--body", type=int, default=2_000_000, help="bytes each upload pushes")
    parser.add_argument("--quiet", type=float, default=1.0,
                        help="seconds without progress after which an upload counts as held")
    parser.add_argument("--hold", type=float, default=1.0, help="seconds the burst stands before it is cut")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = args.h2 + args.h1 + 256
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    asyncio.run(burst(args))


if __name__ == "__main__":
    sys.exit(main())
