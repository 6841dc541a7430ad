"""CONNECT tunnels and the routes through parents: HTTPS through CONNECT, SOCKS 4 and 5 servers,
HTTP parents (plain and through CONNECT), idle tunnels, and bulk traffic both ways at once."""
import base64
import hashlib
import os
import random
import re
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "http"))

from conftest import assert_no_sanitizer_report, cpu_seconds, free_port, wait_for  # noqa: E402
from peers import Dante, accept_loop, Microsocks, Nginx, OddOrigin, Squid, port_open  # noqa: E402
from proxyfix import FILES, curl, md5, proxies, read_response  # noqa: E402,F401

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="servers on port 443 need root")


def private_address():
    """A loopback address of its own, so a server may take port 443 (the CONNECT port)."""
    return f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(2, 254)}"


def rule(host, port, kind, user="", password="", protocols="http,ftp,connect"):
    return (f"<rule><enabled>true</enabled><proxy_host>{host}</proxy_host>"
            f"<proxy_user>{user}</proxy_user><proxy_password>{password}</proxy_password>"
            f"<proxy_port>{port}</proxy_port><forward_type>{kind}</forward_type>"
            f"<protocols>{protocols}</protocols></rule>")


@pytest.fixture
def make_proxy(proxies):
    """Starts proxies with forwarding rules and a tunnel time-out; stops them afterwards."""

    def make(rules="", tunnel_timeout=None, poolsize=None):
        def edit(text):
            forward = f"<forwarding>{'true' if rules else 'false'}</forwarding>{rules}"
            text = re.sub(r"<forward>.*</forward>", f"<forward>{forward}</forward>", text,
                          flags=re.S)
            if poolsize is not None:
                text = text.replace("<poolsize>100</poolsize>", f"<poolsize>{poolsize}</poolsize>")
            if tunnel_timeout is not None:
                text = text.replace("<tunnel_timeout>300</tunnel_timeout>",
                                    f"<tunnel_timeout>{tunnel_timeout}</tunnel_timeout>")
            return text

        return proxies.start(config_edit=edit)

    return make


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    """A CA and a server certificate for a private loopback address, made with openssl."""
    d = tmp_path_factory.mktemp("tls")
    address = private_address()
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *a: subprocess.run(a, check=True, capture_output=True, cwd=d)  # noqa: E731
    run("openssl", "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=filtrella test CA")
    run("openssl", "req", *ec, "-keyout", "server.key", "-out", "server.csr",
        "-subj", f"/CN={address}")
    (d / "ext").write_text(f"subjectAltName=IP:{address}\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext")
    os.chmod(d, 0o755)
    return address, d


@pytest.fixture
def tls_nginx(workdir, certificates):
    address, d = certificates
    n = Nginx(workdir, files=FILES, tls=(d / "server.pem", d / "server.key"), host=address,
              port=443).start()
    yield n
    n.stop()


@pytest.fixture
def nginx(workdir):
    n = Nginx(workdir, files=FILES).start()
    yield n
    n.stop()


def proxy_get(proxy, url, headers=""):
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=20) as s:
        s.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\n{headers}Connection: close\r\n\r\n".encode())
        (status, _), body, _ = read_response(s)
        return status, body


def tunnel(proxy, target, early=b""):
    """Opens a CONNECT tunnel (sending early bytes in the same write); (socket, status, rest)."""
    s = socket.create_connection(("127.0.0.1", proxy.port), timeout=20)
    s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode() + early)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return s, None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return s, int(head.split()[1]), rest


class Server443:
    """A TCP server on port 443 of a private loopback address; handler(conn) per client."""

    def __init__(self, handler):
        self.address = private_address()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((self.address, 443))
        self.sock.listen(16)
        self.handler = handler
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        accept_loop(self.sock, self._run)

    def _run(self, conn):
        with conn:
            try:
                self.handler(conn)
            except OSError:
                pass

    def close(self):
        self.sock.close()


def echo(conn):
    while data := conn.recv(65536):
        conn.sendall(data)


class SplitSocks:
    """A SOCKS 4 and 5 server that sends every reply one byte at a time, and answers with the
    reply code set in `code` (None: success, then it relays to the target)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.code = None
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        accept_loop(self.sock, self._client)

    @staticmethod
    def _read(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise OSError("closed")
            data += chunk
        return data

    @staticmethod
    def _dribble(conn, data):
        for i in range(len(data)):
            conn.sendall(data[i:i + 1])
            time.sleep(0.01)

    def _client(self, conn):
        try:
            with conn:
                target = self._handshake(conn)
                if target:
                    self._relay(conn, target)
        except OSError:
            pass

    def _handshake(self, conn):
        version = self._read(conn, 1)[0]
        if version == 4:
            _, port = struct.unpack("!BH", self._read(conn, 3))
            address = socket.inet_ntoa(self._read(conn, 4))
            while self._read(conn, 1) != b"\0":
                pass
            code = self.code or 90
            self._dribble(conn, bytes([0, code]) + struct.pack("!H", port) + b"\0" * 4)
            return (address, port) if code == 90 else None
        methods = self._read(conn, self._read(conn, 1)[0])
        assert 0 in methods
        self._dribble(conn, b"\x05\x00")
        _, _, _, kind = self._read(conn, 4)
        assert kind == 3
        host = self._read(conn, self._read(conn, 1)[0]).decode()
        port = struct.unpack("!H", self._read(conn, 2))[0]
        code = self.code or 0
        # A domain-name bound address, so the length byte is read separately too.
        self._dribble(conn, bytes([5, code, 0, 3, 9]) + b"localhost" + struct.pack("!H", 1080))
        return (host, port) if code == 0 else None

    @staticmethod
    def _relay(conn, target):
        upstream = socket.create_connection(target, timeout=10)

        def pump(a, b):
            try:
                while data := a.recv(65536):
                    b.sendall(data)
                b.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        t = threading.Thread(target=pump, args=(upstream, conn), daemon=True)
        t.start()
        pump(conn, upstream)
        t.join(10)
        upstream.close()

    def close(self):
        self.sock.close()


# ---- HTTPS through CONNECT ----

@pytest.mark.parametrize("route", ["direct", "socks5"])
def test_https_through_connect(make_proxy, tls_nginx, certificates, route):
    rules = ""
    socks = None
    if route == "socks5":
        socks = Microsocks().start()
        rules = rule("127.0.0.1", socks.port, "socks5")
    try:
        proxy = make_proxy(rules)
        address, d = certificates
        code, body = curl(proxy, f"https://{address}/1m.bin", "--cacert", str(d / "ca.pem"))
        assert code == 200 and md5(body) == md5(FILES["1m.bin"])
    finally:
        if socks:
            socks.stop()


# ---- SOCKS servers ----

@pytest.fixture
def dante(workdir):
    d = Dante(workdir).start()
    yield d
    d.stop()


@pytest.mark.parametrize("server,kind", [("microsocks", "socks5"), ("dante", "socks4"),
                                         ("dante", "socks5")])
def test_http_through_socks(make_proxy, nginx, workdir, server, kind):
    peer = Microsocks().start() if server == "microsocks" else Dante(workdir).start()
    try:
        proxy = make_proxy(rule("127.0.0.1", peer.port, kind))
        status, body = proxy_get(proxy, f"http://127.0.0.1:{nginx.port}/1m.bin")
        assert status == 200 and md5(body) == md5(FILES["1m.bin"])
        # A server the SOCKS server cannot reach is no success.
        status, _ = proxy_get(proxy, f"http://127.0.0.1:{free_port()}/")
        assert status == 503
    finally:
        peer.stop()


def test_socks5_credentials(make_proxy, nginx):
    peer = Microsocks("alice", "right-secret").start()
    try:
        url = f"http://127.0.0.1:{nginx.port}/1k.bin"
        for password, want in [("right-secret", 200), ("wrong-secret", 502)]:
            proxy = make_proxy(rule("127.0.0.1", peer.port, "socks5", "alice", password))
            status, body = proxy_get(proxy, url)
            assert status == want, password
            assert "secret" not in proxy.log_text()
        proxy = make_proxy(rule("127.0.0.1", peer.port, "socks5"))
        assert proxy_get(proxy, url)[0] == 502
    finally:
        peer.stop()


def test_socks_replies_split_across_reads_and_every_code(make_proxy, nginx):
    socks = SplitSocks()
    try:
        url = f"http://127.0.0.1:{nginx.port}/1k.bin"
        for kind, codes in [("socks5", {1: 502, 2: 502, 3: 503, 4: 503, 5: 503, 6: 504, 7: 502,
                                        8: 502, 9: 502}),
                            ("socks4", {91: 503, 92: 502, 93: 502, 77: 502})]:
            # Without a server pool each request goes through its own handshake.
            proxy = make_proxy(rule("127.0.0.1", socks.port, kind), poolsize=0)
            socks.code = None
            status, body = proxy_get(proxy, url)
            assert status == 200 and body == FILES["1k.bin"], kind
            for code, want in codes.items():
                socks.code = code
                assert proxy_get(proxy, url)[0] == want, (kind, code)
    finally:
        socks.close()


def test_early_client_hello_through_socks(make_proxy):
    server = Server443(echo)
    socks = Microsocks().start()
    try:
        proxy = make_proxy(rule("127.0.0.1", socks.port, "socks5"))
        hello = os.urandom(517)
        s, status, rest = tunnel(proxy, f"{server.address}:443", early=hello)
        assert status == 200
        while len(rest) < len(hello):
            rest += s.recv(65536)
        assert rest == hello
        s.close()
    finally:
        socks.stop()
        server.close()


# ---- HTTP parents ----

def test_squid_as_parent(make_proxy, workdir, nginx, tls_nginx, certificates):
    try:
        squid = Squid(workdir).start()
    except RuntimeError:
        pytest.skip("squid did not start")
    try:
        url = f"http://127.0.0.1:{nginx.port}/1m.bin"
        address, d = certificates
        for kind in ("http", "connect"):
            proxy = make_proxy(rule("127.0.0.1", squid.port, kind))
            status, body = proxy_get(proxy, url)
            assert status == 200 and md5(body) == md5(FILES["1m.bin"]), kind
            code, body = curl(proxy, f"https://{address}/1k.bin", "--cacert", str(d / "ca.pem"))
            assert code == 200 and body == FILES["1k.bin"], kind
    finally:
        squid.stop()


def test_parent_gets_our_credentials_and_refusals_are_not_success(make_proxy):
    parent = OddOrigin().start()
    seen = []

    def answer(head, body, conn):
        seen.append(head)
        if b"Proxy-Authorization" not in head:  # credentials go only when asked for
            conn.sendall(b"HTTP/1.1 407 Login\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
                         b"Content-Length: 0\r\n\r\n")
            return
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nparent")

    parent.route("/page", answer)
    refused = private_address()
    parent.route(f"{refused}:443", lambda h, b, c: (seen.append(h), c.sendall(
        b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")))
    try:
        proxy = make_proxy(rule("127.0.0.1", parent.port, "http", "proxyuser", "pw"))
        status, body = proxy_get(proxy, "http://origin.invalid/page",
                                 "Proxy-Authorization: Basic Y2xpZW50OnNlY3JldA==\r\n")
        assert (status, body) == (200, b"parent")
        assert len(seen) == 2 and "Y2xpZW50OnNlY3JldA" not in seen[0].decode()
        head = seen[-1].decode()
        assert head.startswith("GET http://origin.invalid")
        ours = base64.b64encode(b"proxyuser:pw").decode()
        assert f"Proxy-Authorization: Basic {ours}" in head
        assert "Y2xpZW50OnNlY3JldA" not in head
        s, status, _ = tunnel(proxy, f"{refused}:443")
        assert status == 502
        assert seen[-1].startswith(f"CONNECT {refused}:443".encode())
        s.close()
        assert "pw" not in re.findall(r"\S+", proxy.log_text())
    finally:
        parent.stop()


# ---- the relay ----

def test_idle_tunnel_closed_after_timeout(make_proxy):
    server = Server443(lambda conn: conn.recv(1) and time.sleep(30))
    try:
        proxy = make_proxy(tunnel_timeout=2)
        s, status, _ = tunnel(proxy, f"{server.address}:443")
        assert status == 200
        started = time.monotonic()
        s.settimeout(10)
        assert s.recv(1) == b""
        assert 1.5 <= time.monotonic() - started < 8
        s.close()
    finally:
        server.close()


@pytest.mark.parametrize("client_end", ["reset", "half-close then reset"])
def test_reset_tunnel_to_silent_server_costs_no_cpu(make_proxy, client_end):
    """A client that resets its tunnel to a server that never speaks: the proxy must not poll
    the dead socket in a loop, and the tunnel ends no later than the idle limit."""
    server = Server443(lambda conn: time.sleep(30))
    try:
        proxy = make_proxy(tunnel_timeout=3)
        s, status, _ = tunnel(proxy, f"{server.address}:443")
        assert status == 200
        if client_end == "half-close then reset":
            s.shutdown(socket.SHUT_WR)
            time.sleep(0.3)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        started = time.monotonic()
        cpu_before = cpu_seconds(proxy.proc.pid)
        ended = wait_for(lambda: "disconnected after making 1 requests" in proxy.log_text(),
                         timeout=5)
        ended_after = time.monotonic() - started
        time.sleep(max(0.0, 3.0 - ended_after))
        used = cpu_seconds(proxy.proc.pid) - cpu_before
        assert used < 0.5, f"{used:.2f} s of CPU in {time.monotonic() - started:.1f} s"
        assert ended and ended_after < 4.5, "the tunnel outlived its idle limit"
    finally:
        server.close()


BULK = 64 * 1024 * 1024


def stream(seed):
    """BULK deterministic bytes in 1 MiB blocks."""
    rng = random.Random(seed)
    block = rng.randbytes(1024 * 1024)
    for i in range(BULK // len(block)):
        yield block[i:] + block[:i]


def digest_of(seed):
    h = hashlib.sha256()
    for block in stream(seed):
        h.update(block)
    return h.hexdigest()


def sink_and_source(conn, seed, already=b""):
    """Reads and hashes BULK bytes in one thread while another writes BULK bytes."""
    received = hashlib.sha256()
    received.update(already)
    count = [len(already)]

    def read():
        while count[0] < BULK:
            data = conn.recv(1 << 20)
            if not data:
                return
            received.update(data)
            count[0] += len(data)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    for block in stream(seed):
        conn.sendall(block)
    reader.join(120)
    return received.hexdigest(), count[0]


def test_bulk_both_ways_at_once(make_proxy):
    results = {}

    def server_side(conn):
        results["server"] = sink_and_source(conn, seed=2)

    server = Server443(server_side)
    try:
        proxy = make_proxy()
        s, status, rest = tunnel(proxy, f"{server.address}:443")
        assert status == 200
        s.settimeout(60)
        started = time.monotonic()
        digest, count = sink_and_source(s, seed=1, already=rest)
        assert count == BULK and digest == digest_of(2)
        assert wait_for(lambda: "server" in results, timeout=30)
        assert results["server"] == (digest_of(1), BULK)
        assert time.monotonic() - started < 90
        s.close()
    finally:
        server.close()
