"""The scripted loopback server of the end-to-end tests, the response builder, and the
request head that the program sends.

The server listens on 127.0.0.1 or ::1 only, plain or over TLS, and serves connections
one after the other. Each request head it reads is answered with the next reply of its
script, byte for byte; it keeps every byte that each connection carries towards it and,
over TLS, the server name that each client asked for. Every wait has the harness's
deadline, and the server thread ends by itself.
"""
import fcntl
import socket
import ssl
import struct
import termios
import threading
import time

from harness import DEADLINE, run_pagelinks

USER_AGENT = b"Vex httpclient/2.0.4"

# How a reply leaves its connection once its bytes are sent.
KEEP = "keep"  # open: the next request on it takes the next reply
CLOSE = "close"  # an orderly TCP close; over TLS, one without close_notify
CLOSE_NOTIFY = "close_notify"  # over TLS: close_notify, then the TCP close
RESET = "reset"  # a TCP reset once the client's kernel holds every byte sent


def request_head(target=b"/", host=b"127.0.0.1"):
    """The exact request head the program sends for a target to a host (with its port)."""
    return (b"GET " + target + b" HTTP/1.1\r\nHost: " + host +
            b"\r\nConnection: Keep-Alive\r\nuser-agent: " + USER_AGENT + b"\r\n\r\n")


def response(status=b"200 OK", headers=(), body=b"", version=b"HTTP/1.1", length=True):
    """Response bytes; Content-Length comes last in the head unless length is False."""
    lines = [version + b" " + status]
    lines += list(headers)
    if length:
        lines.append(b"Content-Length: %d" % len(body))
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


class Reply:
    """One scripted answer.

    data: the bytes to send, or a sequence of pieces sent one after the other (a big body
      streamed without being built whole).
    end: KEEP, CLOSE, CLOSE_NOTIFY or RESET (close=True and reset=True say the same).
    trickle: seconds between single bytes: each byte goes out in a segment of its own.
    handshake: on a TLS server, answer the client's first bytes (its ClientHello) with
      data as raw bytes instead of a handshake, then close in order once the client has
      seen the end; nothing is decrypted and no request is read.
    pause: seconds the connection stays as it is once data is sent, before its end.
    """

    def __init__(self, data=b"", end=KEEP, close=False, reset=False, trickle=None,
                 handshake=False, pause=None):
        self.pieces = [data] if isinstance(data, bytes) else data
        self.end = RESET if reset else CLOSE if close else end
        self.trickle = trickle
        self.handshake = handshake
        self.pause = pause


def _unacked_bytes(sock):
    """Bytes sent on a TCP socket that the peer has not acknowledged yet (SIOCOUTQ)."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]


def _arm_reset_when_delivered(sock):
    """Waits until the peer has acknowledged everything sent, then arms a reset: closing
    the socket now sends RST instead of FIN."""
    end = time.monotonic() + DEADLINE
    while _unacked_bytes(sock) > 0 and time.monotonic() < end:
        time.sleep(0.01)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


class ScriptedServer:
    """Serves a script of replies (Reply objects or plain bytes); use as a context manager.

    tls: (certificate file, key file) to serve over TLS.
    requests: the request heads read, in order.
    received: per accepted connection, every byte received, request heads included (over
      TLS the decrypted bytes; for a handshake reply the raw bytes of the ClientHello).
    connections: how many connections were accepted.
    server_names: over TLS, per handshake, the server name the client sent (None: none).
    request_seen: set once the first request head has arrived.
    errors: what went wrong on the server's side, for a test that cares.
    """

    def __init__(self, replies, host="127.0.0.1", tls=None):
        self.host = host
        self.script = [r if isinstance(r, Reply) else Reply(r) for r in replies]
        self.context = None
        if tls is not None:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(*tls)
            self.context.sni_callback = lambda _sock, name, _ctx: self.server_names.append(name)
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 0))
        self.listener.listen(8)
        self.listener.settimeout(DEADLINE)
        self.port = self.listener.getsockname()[1]
        self.requests = []
        self._chunks = []  # per connection, the pieces received
        self.server_names = []
        self.errors = []
        self.request_seen = threading.Event()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    @property
    def received(self):
        return [b"".join(pieces) for pieces in self._chunks]

    @property
    def connections(self):
        return len(self._chunks)

    def url(self, path=b"/"):
        """The server's plain http address for a path (bytes or text), as bytes."""
        if isinstance(path, str):
            path = path.encode("latin-1")
        host = ("[%s]" % self.host if ":" in self.host else self.host).encode()
        return b"http://%s:%d%s" % (host, self.port, path)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        """Expects no further connection; the one being served runs to its end."""
        self._stop.set()
        try:
            # Wakes a waiting accept at once (Linux): it fails, and the thread ends.
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        if self._thread.is_alive():
            self._thread.join(DEADLINE)
        try:
            self.listener.close()
        except OSError:
            pass

    def _run(self):
        while self.script and not self._stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:  # stop() or the deadline
                return
            self._chunks.append([])
            conn.settimeout(DEADLINE)
            try:
                self._serve(conn)
            except (OSError, ssl.SSLError) as err:  # the test looks at self.errors
                self.errors.append(repr(err))
            finally:
                conn.close()

    def _serve(self, conn):
        if self.script[0].handshake:
            self._close_during_handshake(conn, self.script.pop(0))
            return
        if self.context is not None:
            conn = self.context.wrap_socket(conn, server_side=True)
        with conn:
            self._serve_requests(conn)

    def _serve_requests(self, conn):
        pending = b""
        while self.script:
            head, pending = self._read_head(conn, pending)
            if head is None:
                return  # the client closed this connection
            self.requests.append(head)
            self.request_seen.set()
            reply = self.script.pop(0)
            self._send(conn, reply)
            if reply.pause is not None:
                time.sleep(reply.pause)
            if reply.end == RESET:
                _arm_reset_when_delivered(conn)
                return
            if reply.end == CLOSE_NOTIFY:
                conn.unwrap().close()
                return
            if reply.end == CLOSE:
                return
        # Script done: keep what else arrives until the client closes, so nothing is cut.
        while self._recv(conn):
            pass

    def _close_during_handshake(self, conn, reply):
        self._recv(conn)
        self._send(conn, reply)
        conn.shutdown(socket.SHUT_WR)
        # Let the client see the end before the descriptor goes.
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass

    def _send(self, conn, reply):
        if reply.trickle is not None:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for piece in reply.pieces:
            if reply.trickle is None:
                conn.sendall(piece)
                continue
            for i in range(len(piece)):
                conn.sendall(piece[i:i + 1])
                time.sleep(reply.trickle)

    def _recv(self, conn):
        data = conn.recv(65536)
        self._chunks[-1].append(data)
        return data

    def _read_head(self, conn, pending):
        data = bytearray(pending)
        seen = 0  # the end of the head is not before this offset
        while data.find(b"\r\n\r\n", seen) < 0:
            seen = max(0, len(data) - 3)
            try:
                chunk = self._recv(conn)
            except OSError:
                return None, b""
            if not chunk:
                return None, b""
            data += chunk
        end = data.find(b"\r\n\r\n", seen) + 4
        return bytes(data[:end]), bytes(data[end:])


def fetch(replies, path=b"/", address=None, host="127.0.0.1"):
    """Runs the binary once on an address of a scripted server with these replies; returns
    the run and the server, stopped, so that what it recorded is complete.

    address: the line given, PORT in it standing for the server's port; None: the server's
      own address for path.
    """
    with ScriptedServer(replies, host) as server:
        if address is None:
            line = server.url(path)
        else:
            line = address.replace(b"PORT", b"%d" % server.port)
        run = run_pagelinks(line + b"\n")
        server.stop()
    return run, server


def check_replies(test, cases, end=CLOSE):
    """Runs each (name, reply, page, error) case of a table as a subtest of test: the
    server answers with reply and then ends the connection as end says.

    error None: the run succeeds, prints exactly page after the address echo and nothing
      on standard error. Otherwise it fails with exactly that unhandled error (a message
      may span lines) and prints nothing after the echo.
    """
    for name, reply, page, error in cases:
        with test.subTest(name):
            run, _ = fetch([Reply(reply, end=end)])
            if error is None:
                test.assertEqual(run.returncode, 0, run)
                test.assertEqual(run.page(), page, run)
                test.assertEqual(run.stderr, b"", run)
            else:
                test.assertEqual(run.returncode, 1, run)
                test.assertEqual(run.page(), b"", run)
                test.assertTrue((b"\n" + run.stderr).endswith(
                    b"\nError: unhandled exception: " + error + b"\n"), run)
