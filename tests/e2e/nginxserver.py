"""Debian's nginx as a test's own process: a throwaway prefix and configuration in a
temporary directory, a free loopback port, `daemon off`, stopped by its pid."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from harness import free_port

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
START_DEADLINE = 15.0
STOP_DEADLINE = 15.0

CONFIG = """
worker_processes 1;
daemon off;
master_process on;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {prefix}/tmp/body;
  proxy_temp_path {prefix}/tmp/proxy;
  fastcgi_temp_path {prefix}/tmp/fastcgi;
  uwsgi_temp_path {prefix}/tmp/uwsgi;
  scgi_temp_path {prefix}/tmp/scgi;
  types {{ text/html html; }}
  default_type text/html;
  sendfile on;
  server {{
    listen 127.0.0.1:{port};
    root {prefix}/www;
    # Server-side includes drop the length: nginx sends the page chunked.
    location /chunked/ {{ ssi on; }}
    location = /moved {{ return 301 /index.html; }}
  }}
}}
"""


def available():
    return os.path.exists(NGINX)


class Nginx:
    """Serves files written under www/; use as a context manager."""

    def __init__(self, files):
        self.prefix = tempfile.mkdtemp(prefix="pagelinks-nginx-")
        os.chmod(self.prefix, 0o755)
        self.www = os.path.join(self.prefix, "www")
        os.makedirs(os.path.join(self.prefix, "tmp"))
        for name, data in files.items():
            path = os.path.join(self.www, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        for root, dirs, names in os.walk(self.prefix):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
            for n in names:
                os.chmod(os.path.join(root, n), 0o644)
        self.proc = None
        self.port = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def start(self):
        for _ in range(5):  # another process may take the free port first
            self.port = free_port()
            conf = os.path.join(self.prefix, "nginx.conf")
            with open(conf, "w") as f:
                f.write(CONFIG.format(prefix=self.prefix, port=self.port))
            self.proc = subprocess.Popen(
                [NGINX, "-p", self.prefix, "-c", conf, "-e", os.path.join(self.prefix, "error.log")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if self._wait_listening():
                return
            self.stop()
        raise RuntimeError("nginx did not start: " + self.error_log())

    def _wait_listening(self):
        deadline = time.monotonic() + START_DEADLINE
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)  # graceful: the master stops its worker
            try:
                self.proc.wait(STOP_DEADLINE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(STOP_DEADLINE)
        if self.proc is not None and self.proc.stderr is not None:
            self.proc.stderr.close()
        self.proc = None

    def error_log(self):
        try:
            with open(os.path.join(self.prefix, "error.log")) as f:
                return f.read()
        except OSError:
            return ""

    def cleanup(self):
        shutil.rmtree(self.prefix, ignore_errors=True)
