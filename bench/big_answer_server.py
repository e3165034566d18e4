#!/usr/bin/env python3
"""A tiny local server for the memory benchmark: it answers the form login with 200 and a
session cookie, and every event with 201 and a body of SIZE spaces followed by {"id":"x"},
streamed in 1 MiB pieces. A client that reads the answer lazily keeps its memory flat.

Usage: big_answer_server.py [SIZE]   (default 1 GiB). Listens on 127.0.0.1, an ephemeral port,
and prints "listening on PORT" on standard output. It stops by itself after LIFETIME seconds,
or on SIGTERM."""
import sys

from loopback_listener import serve_forever

LIFETIME = 600  # seconds
PIECE = 1 << 20
TAIL = b'{"id":"x"}'


def read_request(conn, pending):
    """Reads one request (head and Content-Length body); returns (head, rest) or None at EOF."""
    while b"\r\n\r\n" not in pending:
        data = conn.recv(65536)
        if not data:
            return None
        pending += data
    head, _, rest = pending.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        data = conn.recv(65536)
        if not data:
            return None
        rest += data
    return head, rest[length:]


def serve(conn, size):
    spaces = b" " * PIECE
    pending = b""
    with conn:
        while True:
            got = read_request(conn, pending)
            if got is None:
                return
            head, pending = got
            target = head.split(b" ", 2)[1] if head.count(b" ") >= 2 else b""
            try:
                if target.endswith(b"/quillo/login"):
                    conn.sendall(b"HTTP/1.1 200 OK\r\nSet-Cookie: session=bench; Path=/\r\n"
                                 b"Content-Length: 0\r\n\r\n")
                    continue
                if target.endswith(b"/quillo/events"):
                    conn.sendall(b"HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n"
                                 b"Content-Length: %d\r\n\r\n" % (size + len(TAIL)))
                    left = size
                    while left > 0:
                        n = min(left, PIECE)
                        conn.sendall(spaces[:n] if n < PIECE else spaces)
                        left -= n
                    conn.sendall(TAIL)
                    continue
                conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            except OSError:
                return


def main():
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 1 << 30
    serve_forever(serve, LIFETIME, size)


if __name__ == "__main__":
    main()
