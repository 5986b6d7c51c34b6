"""Clients that send a POST and then leave before its answer, the two ways a client can: it
closes its HTTP/1.1 connection, or it resets its HTTP/2 stream."""

import socket
import time

import h2_frames


def ways_to_leave(path, body):
    """[(name, start)]: each start sends the request and returns the function that leaves."""

    def over_http1():
        s = socket.create_connection(("127.0.0.1", 47711), timeout=5)
        s.sendall(b"POST " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1:47711\r\n"
                  b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        return s.close

    def over_http2():
        peer = h2_frames.Peer(timeout=5)
        fields = h2_frames.request_fields("POST", path, [("content-type", "application/json")])
        peer.send(h2_frames.headers(1, fields), h2_frames.data(1, body, end_stream=True))

        def leave():
            peer.send(h2_frames.frame(h2_frames.RST_STREAM, 0, 1, b"\x00\x00\x00\x08"))
            time.sleep(0.5)  # the reset, not the connection's end, is what tells
            peer.close()
        return leave

    return [("HTTP/1.1 close", over_http1), ("HTTP/2 reset", over_http2)]
