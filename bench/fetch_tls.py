#!/usr/bin/env python3
"""HTTPS fetch benchmark and TLS start-up cost.

1. Start-up: pagelinks opens the TLS library and searches and loads the machine's CA
   certificates before its prompt, on every run. Timed here as whole runs with an empty
   standard input (the run ends right after the prompt), beside a minimal C program
   (bench/ca_load_floor.c) that loads the same CA bundle, and the same program without
   the bundle.
2. Fetch: nginx on 127.0.0.1 serves one 64 MB page (one long text run) over plain HTTP and
   over TLS with a certificate of a test CA; pagelinks fetches it both ways in the same run,
   in a private mount namespace that trusts the test CA. Target: HTTPS at most 1.5 times
   the plain-HTTP time.

Needs root (mount namespace), nginx, openssl and a C compiler. Usage:
  bench/fetch_tls.py [path/to/pagelinks]     (default build-bench/pagelinks)
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from nginx import Nginx  # noqa: E402
from tlsworld import TlsWorld  # noqa: E402

PAGE_BYTES = 64 * 1024 * 1024
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def timed(cmd, stdin=b"", runs=1):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        proc = subprocess.run(cmd, input=stdin, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=300)
        times.append(time.perf_counter() - start)
        last = proc
    return statistics.median(times), last


def ms(seconds):
    return "%8.2f ms" % (seconds * 1000)


def startup(binary, scratch):
    floor = os.path.join(scratch, "ca_load_floor")
    subprocess.run(["cc", "-O2", "-o", floor, os.path.join(HERE, "ca_load_floor.c"),
                    "-l:libssl.so.3", "-l:libcrypto.so.3"], check=True, timeout=120)
    runs = 40
    with open(SYSTEM_BUNDLE, "rb") as f:
        certs = f.read().count(b"BEGIN CERTIFICATE")
    t_pl, proc = timed([binary], b"", runs)
    assert proc.returncode == 1 and b"EOF reached" in proc.stderr, proc.stderr
    t_floor, proc = timed([floor, SYSTEM_BUNDLE], b"", runs)
    assert proc.returncode == 0, proc.stderr
    t_bare, _ = timed([floor, "-n"], b"", runs)
    t_true, _ = timed(["/bin/true"], b"", runs)
    print("TLS start-up, median of %d whole runs (bundle %s, %d certificates)" %
          (runs, SYSTEM_BUNDLE, certs))
    print("  pagelinks to its prompt (dlopen, init, CA search + load): %s" % ms(t_pl))
    print("  C floor: init + context + the same bundle:                %s" % ms(t_floor))
    print("  C floor without the bundle:                               %s" % ms(t_bare))
    print("  /bin/true:                                                %s" % ms(t_true))
    print("  bundle load alone (floor minus floor without it):         %s" % ms(t_floor - t_bare))


def fetch(binary, world):
    cert, key = world.cert("bench", "h.test", ["DNS:h.test"])
    servers = """
  server {{ listen 127.0.0.1:{tls} ssl; server_name h.test; root {www};
           ssl_certificate {cert}; ssl_certificate_key {key}; }}
  server {{ listen 127.0.0.1:{http}; server_name h.test; root {www}; }}
"""
    runs = 5
    server = Nginx(servers, ports=("tls", "http"), cert=cert, key=key)
    with open(os.path.join(server.www, "big.html"), "wb") as f:
        f.write(b"a" * PAGE_BYTES)
    with server:
        tls_port, http_port = server.ports["tls"], server.ports["http"]
        script = ('mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && '
                  'mount --bind "$2" /etc/hosts && exec "$3"')
        ns = ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
              world.bundle, world.hosts, binary]
        http_url = b"http://h.test:%d/big.html\n" % http_port
        https_url = b"https://h.test:%d/big.html\n" % tls_port
        plain, tls = [], []
        for _ in range(runs):  # alternate, so drift hits both alike
            t, proc = timed(ns, http_url)
            assert proc.returncode == 0, proc.stderr
            plain.append(t)
            t, proc = timed(ns, https_url)
            assert proc.returncode == 0, proc.stderr
            tls.append(t)
        curl = None
        if shutil.which("curl"):
            curl, _ = timed(["curl", "-s", "-o", "/dev/null", "--cacert", world.bundle,
                             "--resolve", "h.test:%d:127.0.0.1" % tls_port,
                             https_url.strip().decode()], b"", runs)
    p, t = statistics.median(plain), statistics.median(tls)
    print("Fetch of a %d MB page from nginx, median of %d runs, end to end" %
          (PAGE_BYTES >> 20, runs))
    print("  pagelinks http:   %s" % ms(p))
    print("  pagelinks https:  %s" % ms(t))
    if curl is not None:
        print("  curl https:       %s (download only)" % ms(curl))
    print("  https / http:     %8.2f   (target at most 1.5)" % (t / p))


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                             os.path.join(HERE, "..", "build-bench", "pagelinks"))
    if os.geteuid() != 0:
        sys.exit("needs root: the fetch runs in a private mount namespace")
    scratch = tempfile.mkdtemp(prefix="pagelinks-bench-")
    world = TlsWorld()
    try:
        startup(binary, scratch)
        fetch(binary, world)
    finally:
        world.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
