"""A scripted raw HTTP server for the end-to-end tests.

It listens on loopback only, records the exact bytes of every request head it receives and
the number of connections it accepted, and answers each request with the next scripted
reply, byte for byte. Every wait has a deadline, and the server thread ends by itself.
"""
import fcntl
import socket
import struct
import termios
import threading
import time

DEADLINE = 20.0  # seconds any single wait may take


class Reply:
    """One scripted answer: the bytes to send, then whether to close the connection."""

    def __init__(self, data, close=False, read_request=True, reset=False):
        self.data = data
        self.close = close or reset
        # False: answer as soon as the connection is accepted, without waiting for a request.
        self.read_request = read_request
        # True: once the client's kernel holds every byte sent, end the connection with a
        # TCP reset (SO_LINGER 0) instead of an orderly close.
        self.reset = reset


def unacked_bytes(sock):
    """Bytes sent on a TCP socket that the peer has not acknowledged yet (SIOCOUTQ)."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]


def reset_when_delivered(conn, deadline=DEADLINE):
    """Waits until the peer has acknowledged everything sent, then arms a reset: closing
    the socket now sends RST instead of FIN."""
    end = time.monotonic() + deadline
    while unacked_bytes(conn) > 0 and time.monotonic() < end:
        time.sleep(0.01)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


class RawHttpServer:
    """Serves a script of replies; use as a context manager.

    requests: the request heads received, as bytes, in order.
    connections: how many connections were accepted.
    """

    def __init__(self, host="127.0.0.1"):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.host = host
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 0))
        self.listener.listen(8)
        self.listener.settimeout(0.05)
        self.port = self.listener.getsockname()[1]
        self.script = []
        self.requests = []
        self.connections = 0
        self.errors = []
        self._stop = threading.Event()
        self._thread = None

    def url(self, path="/"):
        host = "[%s]" % self.host if ":" in self.host else self.host
        return "http://%s:%d%s" % (host, self.port, path)

    def serve(self, replies):
        """Starts answering with the given replies (Reply objects or plain bytes)."""
        self.script = [r if isinstance(r, Reply) else Reply(r) for r in replies]
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._stop.set()
        try:
            self.listener.close()
        except OSError:
            pass
        if self._thread is not None:
            self._thread.join(DEADLINE)

    def _run(self):
        try:
            deadline = time.monotonic() + DEADLINE
            while self.script and not self._stop.is_set():
                # Short accept waits, so that stop() is noticed at once.
                try:
                    conn, _ = self.listener.accept()
                except socket.timeout:
                    if time.monotonic() > deadline:
                        return
                    continue
                except OSError:
                    return
                deadline = time.monotonic() + DEADLINE
                self.connections += 1
                with conn:
                    conn.settimeout(DEADLINE)
                    self._serve_connection(conn)
        except Exception as err:  # reported by the test through self.errors
            self.errors.append(repr(err))

    def _serve_connection(self, conn):
        pending = b""
        while self.script:
            reply = self.script[0]
            if reply.read_request:
                head, pending = self._read_head(conn, pending)
                if head is None:
                    return  # the client closed this connection
                self.requests.append(head)
            self.script.pop(0)
            try:
                conn.sendall(reply.data)
                if reply.reset:
                    reset_when_delivered(conn)
            except OSError:
                return
            if reply.close:
                return
        # Script done: wait for the client to close (or the deadline) so that nothing is cut.
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass

    @staticmethod
    def _read_head(conn, pending):
        data = pending
        while b"\r\n\r\n" not in data:
            try:
                chunk = conn.recv(65536)
            except OSError:
                return None, b""
            if not chunk:
                return None, b""
            data += chunk
        end = data.index(b"\r\n\r\n") + 4
        return data[:end], data[end:]


def response(status=b"200 OK", headers=(), body=b"", version=b"HTTP/1.1", length=True):
    """Builds response bytes; Content-Length is added unless length is False."""
    lines = [version + b" " + status]
    lines += list(headers)
    if length:
        lines.append(b"Content-Length: %d" % len(body))
    return b"\r\n".join(lines) + b"\r\n\r\n" + body
