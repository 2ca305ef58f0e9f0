"""TLS test world: a test CA and server certificates made at run time, and runs of the
binary in a private mount namespace that sees only our CA.

The program reads CA certificates only from fixed system locations and resolves names
through the system, so each run is wrapped in `unshare -m`: the test CA bundle is
bind-mounted over /etc/ssl/certs/ca-certificates.crt and a hosts file mapping the test
names to 127.0.0.1 over /etc/hosts. That needs root; the tests skip elsewhere.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import DEADLINE, is_root, run_pagelinks

TEST_NAMES = ("h.test", "other.test", "a.test")

MACHINE_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

# Every CA location the program knows of; hidden together to leave it none.
CA_LOCATION_ROOTS = (
    "/etc/ssl",
    "/etc/pki",
    "/usr/share/ssl",
    "/data/data/com.termux/files/usr/etc/tls",
    "/system/etc/security/cacerts",
)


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


def trust_script(hide_ca=False):
    """Shell lines for a private mount namespace: the bundle $1 stands in for the machine's
    (or, with hide_ca, no CA location is left at all), and $2 is /etc/hosts."""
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
    return script


class TlsWorld:
    """A scratch directory with two CAs (one trusted, one not) and certificates.

    with_machine_cas: the bundle holds the machine's CA certificates too, followed by the
      test CA, so that the program loads as many at start-up as on a real run.
    """

    def __init__(self, with_machine_cas=False):
        self.dir = tempfile.mkdtemp(prefix="pagelinks-tls-")
        self._make_ca("ca", "pagelinks test CA")
        self._make_ca("rogue-ca", "pagelinks untrusted CA")
        self.bundle = os.path.join(self.dir, "ca.crt")
        if with_machine_cas:
            self.bundle = os.path.join(self.dir, "bundle.crt")
            with open(self.bundle, "wb") as out:
                if os.path.isfile(MACHINE_BUNDLE):
                    with open(MACHINE_BUNDLE, "rb") as f:
                        out.write(f.read().rstrip(b"\n") + b"\n")
                with open(os.path.join(self.dir, "ca.crt"), "rb") as f:
                    out.write(f.read())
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
        return run_in_namespace(stdin_bytes, trust_script(hide_ca),
                                [bundle or self.bundle, self.hosts],
                                timeout=timeout, env=env)


def namespace_prefix(script, args=()):
    """The command line that runs the shell script (lines) in a private mount namespace and
    then becomes the command that follows this prefix (the binary, for a run); in the
    script, $1, $2 ... are args."""
    args = list(args)
    lines = list(script) + ['shift %d' % len(args), 'exec "$@"']
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", "\n".join(lines),
            "sh"] + args


def run_in_namespace(stdin_bytes, script, args=(), timeout=DEADLINE, env=None):
    """Runs the binary in a private mount namespace set up by the shell script (lines)."""
    return run_pagelinks(stdin_bytes, timeout=timeout, argv_prefix=namespace_prefix(script, args),
                         env=env)
