#!/usr/bin/env python3
"""A local server for the large-event benchmark: it answers the form login with 200 and a
session cookie, and every event with 201 and {"id":"x"} once it has read the whole body, which
it counts and throws away. Reading costs it one recv_into per 1 MiB, so the tool's time is what
the benchmark sees.

Usage: sink_server.py. Listens on 127.0.0.1, an ephemeral port, and prints
"listening on http://127.0.0.1:PORT/zarn" on standard error, then "received N" after each
event. It stops by itself after LIFETIME seconds, or on SIGTERM."""
import sys

from loopback_listener import serve_forever, serve_requests

LIFETIME = 1800  # seconds


def answer_event(conn, length):
    print("received %d" % length, file=sys.stderr, flush=True)
    conn.sendall(b"HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n"
                 b"Content-Length: 10\r\n\r\n{\"id\":\"x\"}")


def main():
    serve_forever(serve_requests, LIFETIME, answer_event)


if __name__ == "__main__":
    main()
