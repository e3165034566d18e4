"""What the benchmark's Python servers share: 127.0.0.1 on an ephemeral port, announced as
"listening on http://127.0.0.1:PORT/zarn" on standard error (the line bench/servers.sh waits
for), one thread per connection, the request loop with its form login, and an end by itself
after `lifetime` seconds or on SIGTERM. Each server only says how it answers an event."""
import signal
import socket
import sys
import threading

CHUNK = 1 << 20


def serve_forever(serve, lifetime, *args):
    """Calls serve(conn, *args) on a thread of its own for every connection accepted."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    signal.signal(signal.SIGALRM, lambda *_: sys.exit(0))
    signal.alarm(lifetime)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("listening on http://127.0.0.1:%d/zarn" % listener.getsockname()[1], file=sys.stderr, flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, *args), daemon=True).start()


def serve_requests(conn, answer_event):
    """Serves the requests of one connection until the client closes it. Each body (Content-Length)
    is read into a 1 MiB scratch buffer and thrown away, so reading costs one recv_into per MiB.
    The form login gets 200 and a session cookie, an event answer_event(conn, body_length), any
    other target 404."""
    view = memoryview(bytearray(CHUNK))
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
            pending = rest[length:]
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
                    answer_event(conn, length)
                else:
                    conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            except OSError:
                return
