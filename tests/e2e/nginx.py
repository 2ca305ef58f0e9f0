"""Debian's nginx as a test's own process, plain and over TLS: a throwaway prefix and
configuration in a temporary directory, free loopback ports, `daemon off`, stopped by its
pid.

nginx binds its ports itself, so a port found free may be taken by another process before
nginx gets to it; the start then tries again with fresh ports.
"""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from harness import DEADLINE, free_port, is_root

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
START_ATTEMPTS = 5

# One site that serves the files under www/ on the port named "http".
STATIC_SITE = """
  server {{
    listen 127.0.0.1:{http};
    root {www};
  }}
"""

CONFIG = """
worker_processes 1;
daemon off;
master_process on;
{user}
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 64; }}
http {{
  {access_log}
  client_body_temp_path {prefix}/tmp/body;
  proxy_temp_path {prefix}/tmp/proxy;
  fastcgi_temp_path {prefix}/tmp/fastcgi;
  uwsgi_temp_path {prefix}/tmp/uwsgi;
  scgi_temp_path {prefix}/tmp/scgi;
  types {{ text/html html; }}
  default_type text/html;
  sendfile on;
  {servers}
}}
"""

# One line per request: scheme, the TLS server name ("-" for none), request line, status.
REQUEST_LOG = ("log_format sni '$scheme|$ssl_server_name|$request|$status';\n"
               "  access_log {prefix}/access.log sni;")


def available():
    return os.path.exists(NGINX)


class Nginx:
    """Serves the files given (name: bytes) from www/ under its prefix; use as a context
    manager, or start() and stop() and then cleanup().

    servers: the text of the server blocks, a format string given each port by name,
      {www}, {prefix} and the extra values.
    ports: the names of the ports to choose; ports[name] is each one's number once started.
    log_requests: keep the access log that log_lines() reads.
    lifetime: seconds after which nginx ends by itself, should whoever started it die
      without stopping it.
    """

    def __init__(self, servers=STATIC_SITE, ports=("http",), files=None, log_requests=False,
                 lifetime=10 * DEADLINE, **values):
        self.prefix = tempfile.mkdtemp(prefix="pagelinks-nginx-")
        self.www = os.path.join(self.prefix, "www")
        self.access_log = os.path.join(self.prefix, "access.log")
        os.makedirs(self.www)
        os.makedirs(os.path.join(self.prefix, "tmp"))
        for name, data in (files or {}).items():
            path = os.path.join(self.www, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        self.servers = servers
        self.port_names = tuple(ports)
        self.log_requests = log_requests
        self.values = values
        self.lifetime = lifetime
        self.ports = {}
        self.proc = None

    @property
    def port(self):
        """The first port."""
        return self.ports[self.port_names[0]]

    def url(self, path, port=None):
        return "http://127.0.0.1:%d%s" % (self.ports[port] if port else self.port, path)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        self.cleanup()

    def _config(self):
        servers = self.servers.format(www=self.www, prefix=self.prefix, **self.ports,
                                      **self.values)
        # As root, the workers keep root's rights, so the files need no opening up.
        return CONFIG.format(prefix=self.prefix, servers=servers,
                             user="user root;" if is_root() else "",
                             access_log=(REQUEST_LOG.format(prefix=self.prefix)
                                         if self.log_requests else "access_log off;"))

    def start(self):
        for _ in range(START_ATTEMPTS):
            self.ports = {name: free_port() for name in self.port_names}
            conf = os.path.join(self.prefix, "nginx.conf")
            with open(conf, "w") as f:
                f.write(self._config())
            for stale in ("nginx.pid", "error.log"):
                if os.path.exists(os.path.join(self.prefix, stale)):
                    os.remove(os.path.join(self.prefix, stale))
            self.proc = subprocess.Popen(
                ["timeout", str(self.lifetime), NGINX, "-p", self.prefix, "-c", conf,
                 "-e", os.path.join(self.prefix, "error.log")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True)
            if self._wait_listening():
                return
            self.stop()
            if "Address already in use" not in self.error_log():
                break
        raise RuntimeError("nginx did not start: " + self.error_log())

    def _wait_listening(self):
        # nginx writes its pid file only once it holds its ports, so a connection after that
        # reaches this nginx and not whoever else might have been listening there.
        pid_file = os.path.join(self.prefix, "nginx.pid")
        deadline = time.monotonic() + DEADLINE
        waiting = list(self.ports.values())
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            if not os.path.exists(pid_file):
                # nginx itself tries a taken port again for seconds; a fresh port is faster.
                if "Address already in use" in self.error_log():
                    return False
                time.sleep(0.02)
                continue
            try:
                with socket.create_connection(("127.0.0.1", waiting[0]), timeout=1):
                    waiting.pop(0)
                if not waiting:
                    return True
            except OSError:
                time.sleep(0.02)
        return False

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)  # passed on to nginx by timeout
            try:
                self.proc.wait(DEADLINE)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)  # its own group: timeout and nginx
                self.proc.wait(DEADLINE)
        self.proc = None

    def cleanup(self):
        shutil.rmtree(self.prefix, ignore_errors=True)

    def error_log(self):
        try:
            with open(os.path.join(self.prefix, "error.log")) as f:
                return f.read()
        except OSError:
            return ""

    def log_lines(self, at_least=0):
        """The access log's lines (log_requests), once there are at least that many: nginx
        writes a line when its request ends, which may be just after the client has gone."""
        end = time.monotonic() + DEADLINE
        while True:
            try:
                with open(self.access_log) as f:
                    lines = f.read().splitlines()
            except FileNotFoundError:
                lines = []
            if len(lines) >= at_least or time.monotonic() > end:
                return lines
            time.sleep(0.02)
