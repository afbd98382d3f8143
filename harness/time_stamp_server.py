"""A time-stamping server on the loopback interface that answers badly, for
the tests of make dist's signing and of stopping a release that waits for it."""
import contextlib
import http.server
import socket
import threading


class TimeStampServer:
    """A loopback HTTP server that answers time-stamp requests badly, in one of
    several ways; or, for 'refused', a port where nothing listens."""

    def __init__(self, behaviour):
        self.behaviour = behaviour
        self.sockets = []
        if behaviour == "refused":
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                self.port = probe.getsockname()[1]
            return
        if behaviour == "silent":  # accepts the connection and never answers
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            listener.listen(8)
            self.sockets.append(listener)
            self.port = listener.getsockname()[1]
            return
        reply = {"http-500": (500, b"internal error"), "garbage": (200, b"\x00\x01not a time stamp\xff" * 10)}[behaviour]

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                self.send_response(reply[0])
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply[1])))
                self.end_headers()
                with contextlib.suppress(OSError):  # the signer may hang up first
                    self.wfile.write(reply[1])

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/tsa"

    def close(self):
        for sock in self.sockets:
            sock.close()
        if hasattr(self, "server"):
            self.server.shutdown()
            self.server.server_close()
