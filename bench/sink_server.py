#!/usr/bin/env python3
"""A local server for the large-event benchmark: it answers the form login with 200 and a
session cookie, and every event with 201 and {"id":"x"} once it has read the whole body, which
it counts and throws away. Reading costs it one recv_into per 1 MiB, so the tool's time is what
the benchmark sees.

Usage: sink_server.py. Listens on 127.0.0.1, an ephemeral port, and prints "listening on PORT"
on standard output; "received N" on standard error after each event. It stops by itself after
LIFETIME seconds, or on SIGTERM."""
import sys

from loopback_listener import serve_forever

LIFETIME = 1800  # seconds
CHUNK = 1 << 20


def serve(conn):
    buffer = bytearray(CHUNK)
    view = memoryview(buffer)
    pending = b""
    with conn:
        while True:
            while b"\r\n\r\n" not in pending:
                n = conn.recv_into(view)
                if n == 0:
                    return
                pending += bytes(view[:n])
            head, _, rest = pending.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            # The body: what came with the head, then the rest straight into the scratch buffer.
            left = length - min(length, len(rest))
            pending = rest[length:] if len(rest) > length else b""
            while left > 0:
                n = conn.recv_into(view, min(left, CHUNK))
                if n == 0:
                    return
                left -= n
            target = head.split(b" ", 2)[1] if head.count(b" ") >= 2 else b""
            try:
                if target.endswith(b"/quillo/login"):
                    conn.sendall(b"HTTP/1.1 200 OK\r\nSet-Cookie: session=bench; Path=/\r\n"
                                 b"Content-Length: 0\r\n\r\n")
                elif target.endswith(b"/quillo/events"):
                    print("received %d" % length, file=sys.stderr, flush=True)
                    conn.sendall(b"HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n"
                                 b"Content-Length: 10\r\n\r\n{\"id\":\"x\"}")
                else:
                    conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            except OSError:
                return


def main():
    serve_forever(serve, LIFETIME)


if __name__ == "__main__":
    main()
