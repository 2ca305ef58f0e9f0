"""The harness's own promises that no test of the program would notice breaking: a port
taken between choosing it and nginx binding it only costs another try, and a refusing
port stays refusing while it is held."""
import socket
import unittest
from unittest import mock

import nginx
from harness import DEADLINE, refusing_port


def get(port, path):
    """The whole answer of a plain HTTP/1.0 request to 127.0.0.1 (no proxy in between)."""
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as s:
        s.sendall(b"GET " + path + b" HTTP/1.0\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


@unittest.skipUnless(nginx.available(), "nginx is not installed")
class NginxPortTest(unittest.TestCase):
    def test_a_port_taken_in_between_is_chosen_again(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            first = [taken.getsockname()[1]]
            real = nginx.free_port
            with mock.patch.object(nginx, "free_port",
                                   lambda: first.pop() if first else real()):
                with nginx.Nginx(files={"a.html": b"served"}) as server:
                    self.assertNotEqual(server.port, taken.getsockname()[1])
                    self.assertTrue(get(server.port, b"/a.html").endswith(b"\r\n\r\nserved"))


class RefusingPortTest(unittest.TestCase):
    def test_connections_are_refused_while_it_is_held(self):
        with refusing_port() as port:
            for _ in range(2):
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", port), timeout=DEADLINE).close()
            # Nobody else can listen there meanwhile.
            with socket.socket() as other, self.assertRaises(OSError):
                other.bind(("127.0.0.1", port))


if __name__ == "__main__":
    unittest.main()
