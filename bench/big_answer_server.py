#!/usr/bin/env python3
"""A tiny local server for the memory benchmark: it answers the form login with 200 and a
session cookie, and every event with 201 and a body of SIZE spaces followed by {"id":"x"},
streamed in 1 MiB pieces. A client that reads the answer lazily keeps its memory flat.

Usage: big_answer_server.py [SIZE]   (default 1 GiB). Listens on 127.0.0.1, an ephemeral port,
and prints "listening on http://127.0.0.1:PORT/zarn" on standard error. It stops by itself
after LIFETIME seconds, or on SIGTERM."""
import sys

from loopback_listener import serve_forever, serve_requests

LIFETIME = 600  # seconds
PIECE = 1 << 20
SPACES = b" " * PIECE
TAIL = b'{"id":"x"}'


def answer_event(conn, size):
    conn.sendall(b"HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n"
                 b"Content-Length: %d\r\n\r\n" % (size + len(TAIL)))
    left = size
    while left > 0:
        n = min(left, PIECE)
        conn.sendall(SPACES[:n] if n < PIECE else SPACES)
        left -= n
    conn.sendall(TAIL)


def main():
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 1 << 30
    serve_forever(serve_requests, LIFETIME, lambda conn, _body_length: answer_event(conn, size))


if __name__ == "__main__":
    main()
