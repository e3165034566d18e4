"""The listening loop the benchmark's Python servers share: 127.0.0.1 on an ephemeral port,
"listening on PORT" on standard output, one thread per connection, and an end by itself after
`lifetime` seconds or on SIGTERM."""
import signal
import socket
import sys
import threading


def serve_forever(serve, lifetime, *args):
    """Calls serve(conn, *args) on a thread of its own for every connection accepted."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    signal.signal(signal.SIGALRM, lambda *_: sys.exit(0))
    signal.alarm(lifetime)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("listening on %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, *args), daemon=True).start()
