"""Peers of the ICP and parent tests: a cacheable origin, small HTTP parents (one may demand a
Basic login), ICP peers made of a UDP socket, squid with ICP, and the CARP reference hash
(from carpref)."""
import base64
import socket
import struct
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from carpref import carp  # noqa: E402,F401
from peers import Squid  # noqa: E402


def free_udp_port(host="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def icp_packet(opcode, number, payload, sender="127.0.0.1"):
    return struct.pack("!BBHIII", opcode, 2, 20 + len(payload), number, 0, 0) + \
        socket.inet_aton(sender) + payload


def icp_query(number, url, requester="127.0.0.1"):
    return icp_packet(1, number, socket.inet_aton(requester) + url.encode() + b"\0")


def icp_parse(data):
    opcode, version, length, number, options, option_data = struct.unpack("!BBHIII", data[:16])
    return {"opcode": opcode, "length": length, "number": number, "payload": data[20:]}


class _Server(ThreadingHTTPServer):
    daemon_threads = True


class HttpPeer:
    """An HTTP server on host:port; as a parent it answers every request itself, naming itself.
    With `login` ("user", "password") it answers 407 until Basic credentials come (closing the
    connection after the 407 with `close_challenge`). `requests`
    lists (path, Proxy-Authorization) of everything asked."""

    def __init__(self, host="127.0.0.1", name="origin", login=None, cacheable=True,
                 close_challenge=False):
        self.host, self.name, self.login = host, name, login
        self.requests = []
        peer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                auth = self.headers.get("Proxy-Authorization")
                peer.requests.append((self.path, auth))
                if peer.login and auth != "Basic " + base64.b64encode(
                        ":".join(peer.login).encode()).decode():
                    body = b"login first"
                    self.send_response(407)
                    self.send_header("Proxy-Authenticate", 'Basic realm="parent"')
                    if close_challenge:  # the login must come on a new connection
                        self.send_header("Connection", "close")
                        self.close_connection = True
                else:
                    body = f"{peer.name} {self.path}".encode()
                    self.send_response(200)
                    if cacheable:
                        self.send_header("Cache-Control", "max-age=3600")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = _Server((host, 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def paths(self):
        return [path for path, _ in self.requests]

    def url(self, path):
        return f"http://{self.host}:{self.port}{path}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class UdpPeer:
    """An ICP peer on host: `answer(packet bytes)` gives the datagrams it sends back (none: it
    stays silent). `queries` lists what it received."""

    def __init__(self, host, answer=lambda data: []):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.sock.settimeout(0.1)
        self.host, self.port = host, self.sock.getsockname()[1]
        self.answer = answer
        self.queries = []
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                data, sender = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            self.queries.append(data)
            for reply in self.answer(data):
                self.sock.sendto(reply, sender)

    def stop(self):
        self.running = False
        self.thread.join()
        self.sock.close()


class IcpSquid(Squid):
    """squid with a memory cache, an ICP port open to everyone and an access log; `peers` are
    cache_peer lines. It listens on 127.0.0.2: squid ignores ICP packets from its own address,
    and the proxy's come from 127.0.0.1."""

    host = "127.0.0.2"

    def __init__(self, workdir, peers=""):
        super().__init__(workdir)
        self.icp_port = free_udp_port(self.host)
        self.peers = peers
        self.access = self.dir / "access.log"

    def config(self):
        return f"""icp_port {self.icp_port}
udp_incoming_address {self.host}
icp_access allow all
# A fixed wait for ICP answers: squid's own guess is a few milliseconds, which a sanitizer build
# on a loaded machine can miss, and the request then goes direct.
icp_query_timeout 4000
http_access allow all
cache_mem 16 MB
maximum_object_size_in_memory 1 MB
{self.peers}
access_log {self.access}"""

    def log(self):
        return self.access.read_text(errors="replace") if self.access.exists() else ""
