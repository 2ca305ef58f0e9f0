"""TLS test world: a test CA and server certificates made at run time, loopback TLS
servers, and runs of the binary in a private mount namespace that sees only our CA.

The program reads CA certificates only from fixed system locations and resolves names
through the system, so each run is wrapped in `unshare -m`: the test CA bundle is
bind-mounted over /etc/ssl/certs/ca-certificates.crt and a hosts file mapping the test
names to 127.0.0.1 over /etc/hosts. That needs root; the tests skip elsewhere.
"""
import fcntl
import os
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import termios
import threading
import time
import unittest

# free_port is imported from here too (the TLS benchmark).
from harness import free_port, is_root, run_pagelinks  # noqa: F401

TEST_NAMES = ("h.test", "other.test", "a.test")

# Every CA location the program knows of; hidden together to leave it none.
CA_LOCATION_ROOTS = (
    "/etc/ssl",
    "/etc/pki",
    "/usr/share/ssl",
    "/data/data/com.termux/files/usr/etc/tls",
    "/system/etc/security/cacerts",
)

DEADLINE = 30  # seconds for any wait of a server or a run

# nginx, mount and ldconfig live in the sbin directories, which a CI shell may not search.
for _sbin in ("/usr/sbin", "/sbin"):
    if _sbin not in os.environ.get("PATH", "").split(":"):
        os.environ["PATH"] = os.environ.get("PATH", "/usr/bin:/bin") + ":" + _sbin


def require_tls_world(cls):
    """Skips a test class unless it can build the world: root, unshare and openssl."""
    missing = [tool for tool in ("unshare", "openssl", "mount") if shutil.which(tool) is None]
    if not is_root():
        return unittest.skip("needs root: runs the binary in a private mount namespace "
                             "(unshare -m) with a test CA bundle and hosts file")(cls)
    if missing:
        return unittest.skip("needs %s (see tools/deps.sh)" % ", ".join(missing))(cls)
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=DEADLINE)
    if probe.returncode != 0:
        return unittest.skip("cannot make a private mount namespace here: %s" %
                             probe.stderr.decode(errors="replace").strip())(cls)
    return cls


def _openssl(*args, cwd):
    subprocess.run(("openssl",) + args, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, timeout=DEADLINE)


class TlsWorld:
    """A scratch directory with two CAs (one trusted, one not) and certificates."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="pagelinks-tls-")
        self._make_ca("ca", "pagelinks test CA")
        self._make_ca("rogue-ca", "pagelinks untrusted CA")
        self.bundle = os.path.join(self.dir, "ca.crt")
        self.hosts = os.path.join(self.dir, "hosts")
        with open(self.hosts, "w") as f:
            f.write("127.0.0.1 localhost\n")
            for name in TEST_NAMES:
                f.write("127.0.0.1 %s\n" % name)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def _make_ca(self, stem, common_name):
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", stem + ".key", "-out", stem + ".crt", "-days", "2",
                 "-subj", "/CN=" + common_name,
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=self.dir)

    def cert(self, stem, common_name, alt_names, ca="ca"):
        """Issues a server certificate; alt_names like ["DNS:h.test", "IP:127.0.0.1"].
        Returns (certificate file, key file)."""
        ext = os.path.join(self.dir, stem + ".ext")
        with open(ext, "w") as f:
            if alt_names:
                f.write("subjectAltName=%s\n" % ",".join(alt_names))
            f.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", stem + ".key", "-out", stem + ".csr", "-subj", "/CN=" + common_name,
                 cwd=self.dir)
        _openssl("x509", "-req", "-in", stem + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
                 "-CAcreateserial", "-out", stem + ".crt", "-days", "2", "-extfile", ext,
                 cwd=self.dir)
        return os.path.join(self.dir, stem + ".crt"), os.path.join(self.dir, stem + ".key")

    def run(self, stdin_bytes, hide_ca=False, timeout=DEADLINE, bundle=None, env=None):
        """Runs the binary in a private mount namespace that trusts only the test CA (or,
        with hide_ca, sees no CA location at all) and resolves the test names."""
        script = ['set -e']
        if hide_ca:
            for root in CA_LOCATION_ROOTS:
                script.append('if [ -e %s ]; then mount -t tmpfs tmpfs %s; fi' % (root, root))
        else:
            script.append(
                'if [ -f /etc/ssl/certs/ca-certificates.crt ]; then '
                'mount --bind "$1" /etc/ssl/certs/ca-certificates.crt; '
                'else mkdir -p /etc/ssl/certs; mount -t tmpfs tmpfs /etc/ssl/certs; '
                'cp "$1" /etc/ssl/certs/ca-certificates.crt; fi')
        script.append('mount --bind "$2" /etc/hosts')
        script.append('exec "$3"')
        prefix = ["unshare", "-m", "--propagation", "private", "sh", "-c", "\n".join(script),
                  "sh", bundle or self.bundle, self.hosts]
        return run_pagelinks(stdin_bytes, timeout=timeout, argv_prefix=prefix, env=env)


def http_response(body, status=b"200 OK", headers=()):
    head = [b"HTTP/1.1 " + status, b"Content-Length: %d" % len(body)]
    head.extend(headers)
    return b"\r\n".join(head) + b"\r\n\r\n" + body


def _listen(host="127.0.0.1"):
    sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, 0))
    sock.listen(8)
    sock.settimeout(DEADLINE)
    return sock


def _unacked_bytes(sock):
    """Bytes sent on a TCP socket that the peer has not acknowledged yet (SIOCOUTQ)."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]


def _read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


class LoopbackServer:
    """A server thread on loopback (127.0.0.1 or ::1) that serves `connections`
    connections with handle(conn) and then stops; every wait has a deadline."""

    def __init__(self, connections=1, host="127.0.0.1"):
        self.sock = _listen(host)
        self.port = self.sock.getsockname()[1]
        self.connections = connections
        self.errors = []
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.sock.close()
        self.thread.join(DEADLINE)

    def _serve(self):
        for _ in range(self.connections):
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.settimeout(DEADLINE)
            try:
                self.handle(conn)
            except (OSError, ssl.SSLError) as err:
                self.errors.append(err)
            finally:
                conn.close()

    def handle(self, conn):
        raise NotImplementedError


class TlsServer(LoopbackServer):
    """Answers each request over TLS with reply(request head) and records the server
    name the client sent (None when it sent none) and the request head. Then it closes
    without a close_notify, or with one (close_notify), or with a TCP reset once the
    client's kernel holds the whole reply (reset_after_reply)."""

    def __init__(self, certfile, keyfile, reply, connections=1, reset_after_reply=False,
                 host="127.0.0.1", close_notify=False):
        super().__init__(connections, host)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(certfile, keyfile)
        self.server_names = []
        self.context.sni_callback = lambda _sock, name, _ctx: self.server_names.append(name)
        self.reply = reply
        self.reset_after_reply = reset_after_reply
        self.close_notify = close_notify
        self.requests = []

    def handle(self, conn):
        tls = self.context.wrap_socket(conn, server_side=True)
        head = _read_head(tls)
        self.requests.append(head)
        tls.sendall(self.reply(head))
        if self.reset_after_reply:
            # Once the client's kernel holds the whole reply, go without a close_notify and
            # with a reset, so the client's next write finds the peer gone.
            end = time.monotonic() + DEADLINE
            while _unacked_bytes(tls) > 0 and time.monotonic() < end:
                time.sleep(0.01)
            tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif self.close_notify:
            tls = tls.unwrap()
        tls.close()


class HandshakeCloser(LoopbackServer):
    """Reads the client's first handshake bytes, optionally answers with raw bytes, and
    closes the connection."""

    def __init__(self, answer=b""):
        super().__init__(1)
        self.answer = answer
        self.received = b""

    def handle(self, conn):
        self.received = conn.recv(16384)
        if self.answer:
            conn.sendall(self.answer)
        conn.shutdown(socket.SHUT_WR)
        # Let the client see the end before the descriptor goes.
        conn.settimeout(5)
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass


def wait_for_port(port, proc=None, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("server exited with status %r" % proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d after %ds" % (port, deadline))


class Nginx:
    """Debian's nginx with its own configuration in a scratch prefix. `servers` is the
    text of the server blocks; the access log records the server name of each request."""

    def __init__(self, prefix, servers, ports):
        self.prefix = prefix
        self.ports = ports
        self.access_log = os.path.join(prefix, "access.log")
        for sub in ("logs", "tmp"):
            os.makedirs(os.path.join(prefix, sub), exist_ok=True)
        conf = """
daemon off;
master_process on;
worker_processes 1;
user root;
pid {p}/nginx.pid;
error_log {p}/logs/error.log warn;
events {{ worker_connections 64; }}
http {{
  default_type text/html;
  log_format sni '$scheme|$ssl_server_name|$request|$status';
  access_log {p}/access.log sni;
  client_body_temp_path {p}/tmp/body;
  proxy_temp_path {p}/tmp/proxy;
  fastcgi_temp_path {p}/tmp/fastcgi;
  uwsgi_temp_path {p}/tmp/uwsgi;
  scgi_temp_path {p}/tmp/scgi;
  sendfile on;
  {servers}
}}
""".format(p=prefix, servers=servers)
        self.conf = os.path.join(prefix, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.proc = None

    def __enter__(self):
        # timeout ends nginx by itself should this test process die without stopping it.
        self.proc = subprocess.Popen(
            ["timeout", str(10 * DEADLINE), "nginx", "-c", self.conf, "-p", self.prefix,
             "-e", self.prefix + "/logs/error.log"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            for port in self.ports:
                wait_for_port(port, self.proc)
        except Exception:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        if self.proc is None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(DEADLINE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(DEADLINE)
        self.proc.stderr.close()

    def log_lines(self, at_least=0):
        # nginx writes an access log line when its request ends; allow it a moment.
        end = time.monotonic() + 5
        while True:
            with open(self.access_log) as f:
                lines = f.read().splitlines()
            if len(lines) >= at_least or time.monotonic() > end:
                return lines
            time.sleep(0.02)
