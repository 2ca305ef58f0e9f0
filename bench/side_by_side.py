#!/usr/bin/env python3
"""End-to-end benchmark: pagelinks beside other HTML tools on the same pages.

nginx on 127.0.0.1 serves every page over plain HTTP and over TLS. For each page these
commands take turns within each round, so whatever the machine drifts by touches them
alike (the starting command rotates from round to round):

  pagelinks http    the program, the address on its standard input, output to /dev/null
  pagelinks https   the same over TLS
  curl | hxwls      download, then list the links
  curl | xmllint    download, then read as HTML and print the tree (xmllint --html --huge -)
  curl -o /dev/null the download alone (floor)
  curl | cat        the download through a pipe (floor)
  start-up alone    the program with an empty standard input: the TLS library and the CA
                    bundle loaded, then the exit at the prompt (status 1, as expected)
  link lines alone  the link lines that pagelinks printed for the page, each written with
                    a write(2) of its own by bench/lines_floor.c, as pagelinks writes and
                    flushes every line on its own (floor)

One round is a warm-up and is not counted; then ROUNDS counted rounds. For each command
the table gives the median wall time, the median user + system CPU time and the median
peak resident set, taken from wait4 of each process (for a pipeline the CPU of its
processes is summed and the largest resident set is taken), and pagelinks' ratio to it.
Below each table, pagelinks' median wall time less that of start-up alone in the same
rounds: what the page itself costs (for the small page that is the figure to watch), and
less the link lines alone too: what fetching, reading and printing the page cost.
The commands are forked by bench/measure_run.c, compiled at run time, which also takes
the wall time; pagelinks reads its address line from a file on its standard input.

The pages are made at run time in a temporary directory: real HTML found on the machine
(node's API documentation all.html, the largest pages of an installed rust toolchain's
documentation, a small page from /usr/share/doc), about 64 MiB of real pages end to end,
100 000 links, many attributes on every element, 64 MiB of <br>, and 1 MiB under 600
nested divs. Afterwards the micro-benchmarks (bench/real_pages.cpp) run on the real and
the generated pages except the two of 64 MiB.

pagelinks trusts only the machine's CA certificates at a fixed place, and resolves names
through the system. As root the whole measurement runs in a private mount namespace in
which /etc/ssl/certs/ca-certificates.crt is the machine's bundle plus a throwaway test CA,
and /etc/hosts maps h.test to 127.0.0.1; every command, pagelinks and curl alike, uses
the same http://h.test:PORT/ addresses. Not as root, https is left out and the addresses
name 127.0.0.1.

As root, missing tools are installed from Debian's packages; otherwise they are named and
the script stops. Nothing leaves the machine: proxies are switched off for every command.

Usage: bench/side_by_side.py PAGELINKS [MICRO_BENCH] [--rounds N]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
# The end-to-end tests' nginx launcher and TLS world serve here too (importing them also
# puts the sbin directories, where nginx lives, on PATH).
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from nginx import Nginx  # noqa: E402
from tlsworld import TlsWorld, namespace_prefix, trust_script  # noqa: E402

HOST = "h.test"
DEADLINE = 300  # seconds for any one command
MIB = 1 << 20
# nginx ends by itself after this long, should the benchmark die without stopping it.
NGINX_LIFETIME = 6 * 3600

# Every command runs without proxy settings, so no request can be sent elsewhere.
CHILD_ENV = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
CHILD_ENV["LC_ALL"] = "C"


def log(*args):
    print(*args, flush=True)


# ---------------------------------------------------------------------------- tools

TOOLS = [  # (command, Debian package)
    ("curl", "curl"),
    ("hxwls", "html-xml-utils"),
    ("xmllint", "libxml2-utils"),
    ("openssl", "openssl"),
    ("unshare", "util-linux"),
    ("mount", "mount"),
]


def ensure_tools():
    missing = [pkg for tool, pkg in TOOLS if shutil.which(tool) is None]
    if shutil.which("nginx") is None:
        missing.append("nginx-light")
    if not missing:
        return
    if os.geteuid() != 0:
        sys.exit("missing tools; install them with: sudo apt-get install %s" % " ".join(missing))
    log("installing missing Debian packages: %s" % " ".join(missing))
    env = dict(CHILD_ENV, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update", "-qq"], env=env, check=True, timeout=DEADLINE,
                   stdin=subprocess.DEVNULL)
    subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing,
                   env=env, check=True, timeout=DEADLINE, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL)
    if "nginx-light" in missing:
        # The package starts a service on port 80; this script runs its own instance.
        subprocess.run(["service", "nginx", "stop"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


# ---------------------------------------------------------------------------- TLS world

def reexec_in_namespace(script, work, rest):
    """Runs script again, with --inside WORK, the server's certificate and key, and rest,
    in a private mount namespace that trusts the machine's CAs plus a throwaway one that
    signed the server's certificate for h.test, and resolves h.test to 127.0.0.1."""
    # The machine's certificates stay in the bundle, so the program's start-up loads as
    # many as it does on a real run.
    world = TlsWorld(with_machine_cas=True)
    try:
        cert, key = world.cert("server", HOST, ["DNS:" + HOST])
        argv = namespace_prefix(trust_script(), [world.bundle, world.hosts]) + [
            sys.executable, os.path.abspath(script), "--inside", work,
            "--tls-cert", cert, "--tls-key", key] + rest
        return subprocess.run(argv, stdin=subprocess.DEVNULL).returncode
    finally:
        world.close()


def run_measurement(script, args, rest, inside):
    """Runs inside(args) in a fresh work directory: as root in the private namespace, by
    running script again there with rest as its arguments; otherwise here, without TLS."""
    work = tempfile.mkdtemp(prefix="pagelinks-bench-")
    try:
        if os.geteuid() != 0:
            args.inside = work
            return inside(args)
        return reexec_in_namespace(script, work, rest)
    finally:
        shutil.rmtree(work, ignore_errors=True)


# ---------------------------------------------------------------------------- pages

def html_files(root):
    found = []
    for dirpath, _, names in os.walk(root):
        for n in names:
            if n.endswith((".html", ".htm")):
                p = os.path.join(dirpath, n)
                if os.path.isfile(p) and not os.path.islink(p):
                    found.append((os.path.getsize(p), p))
    return found


def find_node_all_html():
    roots = ["/usr/share/doc", "/usr/lib/node_modules", "/usr/local/lib/node_modules",
             "/usr/share/nodejs", "/usr/local/share/doc", os.path.expanduser("~/.npm"),
             os.path.expanduser("~/.nvm")]
    best = None
    for root in roots:
        if not os.path.isdir(root):
            continue
        for size, p in html_files(root):
            if os.path.basename(p) == "all.html" and "/api/" in p and size >= MIB:
                if best is None or size > best[0]:
                    best = (size, p)
    return best[1] if best else None


def find_rust_pages(count=3):
    """The largest page of each part of one toolchain's documentation (the stable one when
    there are several), the largest parts first."""
    base = os.path.expanduser("~/.rustup/toolchains")
    if not os.path.isdir(base):
        return []
    chains = sorted(os.listdir(base), key=lambda c: (not c.startswith("stable"), c))
    for chain in chains:
        doc = os.path.join(base, chain, "share", "doc")
        if not os.path.isdir(doc):
            continue
        largest = {}
        for size, p in html_files(doc):
            part = "/".join(os.path.relpath(p, doc).split("/")[:3])
            if size >= MIB and (part not in largest or size > largest[part][0]):
                largest[part] = (size, p)
        if largest:
            return [p for _, p in sorted(largest.values(), reverse=True)[:count]]
    return []


def find_small_page(target=50_000):
    files = [f for f in html_files("/usr/share/doc") if f[0] > 1000]
    if not files:
        return None
    return min(files, key=lambda f: (abs(f[0] - target), f[1]))[1]


def links_page(count=100_000):
    out = [b"<!DOCTYPE html>\n<html><head><title>Links</title></head><body>\n<ul>\n"]
    for i in range(count):
        out.append(b'<li><a href="/docs/section%d/page%d.html">Page %d</a></li>\n' %
                   (i % 100, i, i))
    out.append(b"</ul>\n</body></html>\n")
    return b"".join(out)


def attributes_page(count=20_000):
    out = [b"<!DOCTYPE html>\n<html><head><title>Attributes</title></head><body>\n"]
    for i in range(count):
        attrs = [b'id="e%d"' % i, b'class="item kind%d"' % (i % 7), b'title="Item %d"' % i,
                 b'lang="en"', b'dir="ltr"', b'tabindex="%d"' % (i % 10), b"hidden",
                 b"style='color: red; margin: 0 1px'", b'role="listitem"',
                 b'aria-label="entry %d"' % i, b'aria-hidden="false"', b'draggable=true']
        attrs += [b'data-k%d="v%d-%d"' % (k, k, i) for k in range(12)]
        out.append(b"<div " + b" ".join(attrs) + b">")
        out.append(b'<a href="/item/%d.html" rel="nofollow" target="_blank" '
                   b'type="text/html" hreflang="en" referrerpolicy="no-referrer" '
                   b'data-i="%d">item %d</a></div>\n' % (i, i, i))
    out.append(b"</body></html>\n")
    return b"".join(out)


def nested_page(depth=600, size=MIB):
    para = (b'<p>Text at the bottom of a deep nest, with <a href="/deep/page.html">a link'
            b"</a> and <b>bold</b> words.</p>")
    body = para * (size // len(para) + 1)
    return (b"<html><body>" + b"<div>" * depth + body[:size - size % len(para)] +
            b"</div>" * depth + b"</body></html>\n")


def concatenated(sources, size=64 * MIB):
    out = bytearray()
    while len(out) < size and sources:
        for p in sources:
            with open(p, "rb") as f:
                out += f.read()
            if len(out) >= size:
                break
    return bytes(out)


def make_pages(www):
    """[(file name, description)], written into www; and the notes on what was absent."""
    pages, notes = [], []

    def put(name, data, what):
        with open(os.path.join(www, name), "wb") as f:
            f.write(data)
        pages.append((name, what))

    def copy(name, src, what):
        shutil.copyfile(src, os.path.join(www, name))
        pages.append((name, "%s (%s)" % (what, src)))

    node = find_node_all_html()
    if node:
        copy("node-all.html", node, "node's API documentation, all in one page")
    else:
        notes.append("node's API documentation all.html: not found, skipped")
    rust = find_rust_pages()
    for i, p in enumerate(rust):
        copy("rust-%d-%s" % (i + 1, os.path.basename(p)), p, "rust documentation")
    if not rust:
        notes.append("rust toolchain documentation (~/.rustup): not found, skipped")
    small = find_small_page()
    if small:
        copy("small.html", small, "a small real page")
    else:
        notes.append("small page: no HTML under /usr/share/doc, skipped")
    real = [p for p in ([node] if node else []) + rust]
    if not real:
        real = [p for _, p in sorted(html_files("/usr/share/doc"), reverse=True)]
    if real:
        put("concat-real.html", concatenated(real),
            "whole real pages end to end up to at least 64 MiB")
    else:
        notes.append("64 MiB of real pages: no real page found, skipped")
    put("links-100k.html", links_page(), "100 000 links in a list")
    put("attrs.html", attributes_page(), "20 000 elements with 24 attributes, each holding "
        "a link with 7")
    put("br-64m.html", b"<br>" * (64 * MIB // 4), "64 MiB of <br>")
    put("nested-600.html", nested_page(), "1 MiB of paragraphs under 600 nested divs")
    for root, dirs, names in os.walk(www):
        for d in dirs:
            os.chmod(os.path.join(root, d), 0o755)
        for n in names:
            os.chmod(os.path.join(root, n), 0o644)
    return pages, notes


# ---------------------------------------------------------------------------- nginx

# The pages under {pages} on the port named "http" and, with a certificate, over TLS on
# the port named "https".
PLAIN_SITE = """
  server {{ listen 127.0.0.1:{http}; server_name {host}; root {pages}; }}
"""
TLS_SITE = """
  server {{ listen 127.0.0.1:{https} ssl; server_name {host}; root {pages};
           ssl_certificate {cert}; ssl_certificate_key {key}; }}
"""


def site(www, cert, key):
    if cert is None:
        return Nginx(PLAIN_SITE, ports=("http",), lifetime=NGINX_LIFETIME, host=HOST,
                     pages=www)
    return Nginx(PLAIN_SITE + TLS_SITE, ports=("http", "https"), lifetime=NGINX_LIFETIME,
                 host=HOST, pages=www, cert=cert, key=key)


# ---------------------------------------------------------------------------- measuring

class Command:
    def __init__(self, name, stages, stdin_path=None, status=0):
        self.name, self.stages, self.stdin_path = name, stages, stdin_path
        self.status = status  # the exit status every stage is expected to end with
        self.wall, self.cpu, self.rss = [], [], []
        self.failures = []


def build_runner(work):
    """Compiles bench/measure_run.c, which forks and times each command."""
    cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if cc is None:
        sys.exit("needs a C compiler for bench/measure_run.c")
    runner = os.path.join(work, "measure_run")
    subprocess.run([cc, "-O2", "-Wall", "-o", runner, os.path.join(HERE, "measure_run.c")],
                   check=True, timeout=120, stdin=subprocess.DEVNULL)
    return runner


def build_lines_floor(work):
    """Compiles bench/lines_floor.c, which writes each line of its input on its own."""
    cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    floor = os.path.join(work, "lines_floor")
    subprocess.run([cc, "-O2", "-Wall", "-o", floor, os.path.join(HERE, "lines_floor.c")],
                   check=True, timeout=120, stdin=subprocess.DEVNULL)
    return floor


LINK_LINE = re.compile(rb"^(striping|found a link!.*|Key has no attribute href)$")


def link_lines(pagelinks, url_path, out_path):
    """Keeps the link lines that pagelinks prints for the page: the run of them that ends
    its output, behind the tree."""
    with open(url_path, "rb") as url:
        proc = subprocess.run([pagelinks], stdin=url, capture_output=True, env=CHILD_ENV,
                              timeout=DEADLINE)
    lines = proc.stdout.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    start = len(lines)
    while start > 0 and LINK_LINE.match(lines[start - 1]):
        start -= 1
    with open(out_path, "wb") as out:
        out.write(b"".join(line + b"\n" for line in lines[start:]))
    return len(lines) - start


def run_once(runner, cmd):
    """Runs the pipeline once; wall seconds, CPU seconds, peak RSS bytes, exit statuses."""
    argv = [runner, cmd.stdin_path or "-", str(DEADLINE)]
    for i, stage in enumerate(cmd.stages):
        argv += (["|"] if i else []) + stage
    proc = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, env=CHILD_ENV,
                          timeout=DEADLINE + 30)
    if proc.returncode != 0:
        raise RuntimeError("%s: %s" % (cmd.name, proc.stderr.decode(errors="replace")))
    fields = proc.stdout.split()
    statuses = [int(f) for f in fields[3:]]
    return int(fields[0]) / 1e9, float(fields[1]) / 1e6, int(fields[2]) * 1024, statuses


def run_and_record(runner, cmd, counted):
    """Runs cmd once; notes a status other than its own, and its figures when counted."""
    wall, cpu, rss, statuses = run_once(runner, cmd)
    if any(s != cmd.status for s in statuses):
        cmd.failures.append(statuses)
    if counted:
        cmd.wall.append(wall)
        cmd.cpu.append(cpu)
        cmd.rss.append(rss)


def measure_page(runner, commands, rounds):
    for r in range(rounds + 1):  # round 0 warms the caches and is not counted
        shift = r % len(commands)
        for cmd in commands[shift:] + commands[:shift]:
            run_and_record(runner, cmd, r > 0)


def ms(seconds):
    return "%9.1f" % (seconds * 1000)


def med(values):
    return statistics.median(values)


def print_page_table(name, what, size, commands, reference):
    log("")
    log("%s: %s" % (name, what))
    log("  %d bytes (%.2f MiB)" % (size, size / MIB))
    log("  %-18s %9s %9s %9s %9s %9s  %s" % ("command", "wall ms", "min ms", "max ms",
                                            "cpu ms", "peak MiB", "pagelinks http / it"))
    ref = med(reference.wall)
    for c in commands:
        note = ""
        if c.failures:
            note = "  exit status %s in %d of %d runs" % (
                "/".join(str(s) for s in c.failures[0]), len(c.failures), len(c.wall) + 1)
        log("  %-18s %s %s %s %s %9.1f  %9.2f%s" % (
            c.name, ms(med(c.wall)), ms(min(c.wall)), ms(max(c.wall)), ms(med(c.cpu)),
            med(c.rss) / MIB, ref / med(c.wall), note))
    by = {c.name: c for c in commands}
    if "start-up alone" in by:
        less = ref - med(by["start-up alone"].wall)
        log("  pagelinks http less start-up alone: %s ms" % ms(less))
        if "link lines alone" in by:
            log("  pagelinks http less start-up and link lines alone: %s ms" %
                ms(less - med(by["link lines alone"].wall)))


def run_micro(micro, work, pages):
    names = [os.path.join(work, "www", n) for n, _ in pages if n not in ("concat-real.html", "br-64m.html")]
    log("")
    log("Micro-benchmarks (%s) on every page but the two of 64 MiB and more:" % micro)
    subprocess.run([micro, "--benchmark_counters_tabular=true", "--benchmark_min_time=0.2"] +
                   names, check=True, timeout=DEADLINE * 2, stdin=subprocess.DEVNULL)


def log_setting(rounds, with_tls, notes):
    """The lines every benchmark's log opens with after its machine line."""
    log("rounds: 1 warm-up + %d counted; median of the counted runs" % rounds)
    if not with_tls:
        log("not root: no private mount namespace, so https is left out")
    for n in notes:
        log("note: " + n)


def prepare(work):
    """The pages, written under work/www, and the compiled runner: www, runner, pages,
    notes."""
    www = os.path.join(work, "www")
    os.makedirs(www, exist_ok=True)
    os.chmod(work, 0o755)
    runner = build_runner(work)
    pages, notes = make_pages(www)
    return www, runner, pages, notes


def write_urls(work, server, host, name):
    """Writes the page's address lines, the program's standard input, to
    work/url-SCHEME-NAME; the http and the https address."""
    http = "http://%s:%d/%s" % (host, server.ports["http"], name)
    https = "https://%s:%d/%s" % (host, server.ports.get("https", 0), name)
    for scheme, url in (("http", http), ("https", https)):
        with open(os.path.join(work, "url-%s-%s" % (scheme, name)), "w") as f:
            f.write(url + "\n")
    return http, https


def inside(args):
    work = args.inside
    www, runner, pages, notes = prepare(work)
    lines_floor = build_lines_floor(work)
    with_tls = args.tls_cert is not None
    host = HOST if with_tls else "127.0.0.1"
    cores = os.cpu_count()
    log("pagelinks: %s" % args.pagelinks)
    log("machine: %d cores (nproc %s), %s" % (
        cores, subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip(),
        os.uname().release))
    log_setting(args.rounds, with_tls, notes)
    summary = []
    with site(www, args.tls_cert, args.tls_key) as server:
        for name, what in pages:
            size = os.path.getsize(os.path.join(www, name))
            http, _ = write_urls(work, server, host, name)
            curl = ["curl", "-s", "--noproxy", "*"]
            commands = [Command("pagelinks http", [[args.pagelinks]],
                                os.path.join(work, "url-http-" + name))]
            if with_tls:
                commands.append(Command("pagelinks https", [[args.pagelinks]],
                                        os.path.join(work, "url-https-" + name)))
            commands += [
                Command("curl | hxwls", [curl + [http], ["hxwls"]]),
                Command("curl | xmllint", [curl + [http], ["xmllint", "--html", "--huge", "-"]]),
                Command("curl -o /dev/null", [curl + ["-o", "/dev/null", http]]),
                Command("curl | cat", [curl + [http], ["cat"]]),
                # Ends at the prompt for want of an address, with status 1.
                Command("start-up alone", [[args.pagelinks]], os.devnull, status=1),
            ]
            lines_path = os.path.join(work, "lines-" + name)
            count = link_lines(args.pagelinks, os.path.join(work, "url-http-" + name), lines_path)
            commands.append(Command("link lines alone", [[lines_floor]], lines_path))
            measure_page(runner, commands, args.rounds)
            print_page_table(name, what, size, commands, commands[0])
            log("  link lines: %d" % count)
            summary.append((name, size, {c.name: c for c in commands}))
    log("")
    log("Summary: median wall ms (pagelinks http / peer), pagelinks' peak resident set")
    cols = ["pagelinks https", "curl | hxwls", "curl | xmllint", "curl -o /dev/null",
            "curl | cat"]
    if not with_tls:
        cols = cols[1:]
    short = {"pagelinks https": "https", "curl | hxwls": "hxwls", "curl | xmllint": "xmllint",
             "curl -o /dev/null": "curl>null", "curl | cat": "curl|cat"}
    head = "  %-22s %8s %9s" % ("page", "MiB", "pagelinks")
    head += "".join(" %17s" % short[c] for c in cols) + " %9s %9s %9s %9s %9s" % (
        "peak MiB", "peak/size", "-start-up", "lines", "-both")
    log(head)
    log("  (-start-up: pagelinks less start-up alone; lines: the link lines alone; -both: "
        "pagelinks less the two)")
    for name, size, by in summary:
        pl = by["pagelinks http"]
        ref = med(pl.wall)
        line = "  %-22s %8.2f %s" % (name[:22], size / MIB, ms(ref))
        for c in cols:
            t = med(by[c].wall)
            line += " %s (%5.2f)" % (ms(t)[1:], ref / t)
        peak = med(pl.rss)
        less = ref - med(by["start-up alone"].wall)
        lines = med(by["link lines alone"].wall)
        line += " %9.1f %9.2f %s %s %s" % (peak / MIB, peak / size, ms(less), ms(lines),
                                            ms(less - lines))
        if pl.failures:
            line += "  pagelinks failed: exit status %s" % pl.failures[0]
        log(line)
    if args.micro:
        run_micro(args.micro, work, pages)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("pagelinks")
    parser.add_argument("micro", nargs="?", help="the micro-benchmark program to run after")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    parser.add_argument("--tls-cert", help=argparse.SUPPRESS)
    parser.add_argument("--tls-key", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.pagelinks = os.path.abspath(args.pagelinks)
    if args.micro:
        args.micro = os.path.abspath(args.micro)
    if args.rounds < 1:
        sys.exit("--rounds must be at least 1")
    if args.inside:
        return inside(args)
    ensure_tools()
    for binary in [args.pagelinks] + ([args.micro] if args.micro else []):
        if not os.access(binary, os.X_OK):
            sys.exit("not built: %s" % binary)
    rest = ["--rounds", str(args.rounds), args.pagelinks] + ([args.micro] if args.micro else [])
    return run_measurement(__file__, args, rest, inside)


if __name__ == "__main__":
    sys.exit(main())
