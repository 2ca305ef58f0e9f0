"""A loopback server that records every byte a connection carries towards it, for the
end-to-end tests that care about what else the client writes into a connection, and that
answers with code rather than fixed bytes (generated, streamed or trickled replies).

It listens on 127.0.0.1 only. Every wait has a deadline, and the thread ends by itself.
"""
import socket
import threading
import time

DEADLINE = 30.0  # seconds any single wait may take


class WireServer:
    """Serves `connections` connections, one after the other; use as a context manager.

    For each connection it reads the request head, calls answer(conn, head) (which sends
    whatever it likes and returns True to close at once), then reads on until the client
    closes and keeps all that arrived.

    requests: the request heads, in order.
    received: per connection, every byte received, the request head included.
    request_seen: set once the first request head has arrived.
    """

    def __init__(self, answer, connections=1):
        self.answer = answer
        self.connections = connections
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(0.05)
        self.port = self.listener.getsockname()[1]
        self.requests = []
        self.received = []
        self.errors = []
        self.request_seen = threading.Event()
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def url(self, path=b"/"):
        return b"http://127.0.0.1:%d%s" % (self.port, path)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        """Expects no further connection; the one being served runs to its end."""
        self._stopping.set()
        self._thread.join(DEADLINE)
        try:
            self.listener.close()
        except OSError:
            pass

    def _run(self):
        for _ in range(self.connections):
            conn = self._accept()
            if conn is None:
                return
            with conn:
                conn.settimeout(DEADLINE)
                self.received.append(b"")
                try:
                    self._serve(conn)
                except OSError as err:  # the test looks at self.errors when it matters
                    self.errors.append(repr(err))

    def _accept(self):
        # Short waits, so that stop() is noticed at once; a connection already queued
        # when stop() comes is still served.
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            try:
                return self.listener.accept()[0]
            except socket.timeout:
                if self._stopping.is_set():
                    return None
            except OSError:
                return None
        return None

    def _recv(self, conn):
        data = conn.recv(65536)
        self.received[-1] += data
        return data

    def _serve(self, conn):
        while b"\r\n\r\n" not in self.received[-1]:
            if not self._recv(conn):
                return
        data = self.received[-1]
        head = data[:data.index(b"\r\n\r\n") + 4]
        self.requests.append(head)
        self.request_seen.set()
        if self.answer(conn, head):
            return
        # Whatever else the client sends is kept, until it closes or the deadline passes.
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end and self._recv(conn):
            pass


def send_all(data):
    """An answer that sends fixed bytes and then closes."""
    def answer(conn, _head):
        conn.sendall(data)
        return True
    return answer


def send_and_wait(data):
    """An answer that sends fixed bytes and then keeps the connection open."""
    def answer(conn, _head):
        conn.sendall(data)
        return False
    return answer
