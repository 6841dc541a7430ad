"""A CONNECT through an HTTP parent that demands a login: squid asks for Basic credentials and
a small parent for NTLM; the proxy answers the challenge once with the forwarding rule's
credentials, and a refusal is an error page after one try, never a loop."""
import base64
import re
import socket
import sys

import pytest

from conftest import wait_for
from peers import EchoServer, LoopbackServer, Squid
from proxyfix import proxies  # noqa: F401

# squid's Basic helper: one "user password" line (URL-escaped) in, OK or ERR out.
HELPER = """import sys, urllib.parse
for line in sys.stdin:
    user, _, password = line.strip().partition(" ")
    good = (urllib.parse.unquote(user), urllib.parse.unquote(password)) == ("alice", "secret")
    sys.stdout.write("OK\\n" if good else "ERR\\n")
    sys.stdout.flush()
"""


class LoginSquid(Squid):
    """squid that admits only alice (password "secret") by Basic, logging every request."""

    def config(self):
        helper = self.dir / "helper.py"
        helper.write_text(HELPER)
        self.access = self.dir / "access.log"
        return (f"auth_param basic program {sys.executable} {helper}\n"
                "auth_param basic children 1\nauth_param basic realm parent\n"
                "acl login proxy_auth REQUIRED\nhttp_access allow login\nhttp_access deny all\n"
                f"cache deny all\ncache_mem 8 MB\naccess_log {self.access}")

    def records(self):
        """(status, user) of each CONNECT squid logged."""
        text = self.access.read_text(errors="replace") if self.access.exists() else ""
        fields = [line.split() for line in text.splitlines()]
        return [(f[3].split("/")[-1], f[7]) for f in fields if len(f) > 7 and f[5] == "CONNECT"]


@pytest.fixture
def squid(workdir):
    try:
        s = LoginSquid(workdir).start()
    except RuntimeError:
        pytest.skip("squid did not start")
    yield s
    s.stop()


@pytest.fixture
def echo():
    e = EchoServer().start()
    yield e
    e.stop()


def through_parent(proxies, parent, password, kind="http", domain=""):
    rule = (f"<rule><enabled>true</enabled><proxy_host>127.0.0.1</proxy_host>"
            f"<proxy_port>{parent.port}</proxy_port><proxy_user>alice</proxy_user>"
            f"<proxy_password>{password}</proxy_password><proxy_domain>{domain}</proxy_domain>"
            f"<forward_type>{kind}</forward_type><protocols>http,connect</protocols></rule>")
    return proxies.start(
        [("<cportrange>443</cportrange>", "<cportrange>1-65535</cportrange>")],
        config_edit=lambda text: re.sub(r"<forward>.*</forward>",
                                        f"<forward><forwarding>true</forwarding>{rule}</forward>",
                                        text, flags=re.S))


def tunnel(proxy, port):
    """Asks for a tunnel to 127.0.0.1:port: (socket, status, head)."""
    s = socket.create_connection(("127.0.0.1", proxy.port), timeout=20)
    s.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return s, None, data
        data += chunk
    head = data.split(b"\r\n\r\n", 1)[0]
    return s, int(head.split()[1]), head


def tunnel_answers(proxy, port, status):
    """Asks for a tunnel and checks its status; a tunnel that opened carries bytes both ways."""
    s, got, head = tunnel(proxy, port)
    try:
        assert got == status, head
        if status == 200:
            s.sendall(b"through the parent\n")
            assert s.recv(100) == b"through the parent\n"
    finally:
        s.close()


@pytest.mark.parametrize("password, status", [("secret", 200), ("n0tThePassw0rd", 502)])
def test_connect_answers_the_parents_challenge_once(proxies, squid, echo, password, status):
    proxy = through_parent(proxies, squid, password)
    tunnel_answers(proxy, echo.port, status)
    # The challenge first, then the credentials once: a wrong password is not tried again.
    assert wait_for(lambda: len(squid.records()) >= 2, 5)
    expected = [("407", "-"), ("200", "alice")] if status == 200 else [("407", "-"), ("407", "alice")]
    assert squid.records() == expected
    if status == 502:
        assert "refused the configured credentials" in proxy.log_text()
    assert password not in proxy.log_text()


class NtlmParent(LoopbackServer):
    """A parent that speaks only NTLM: a CONNECT without its messages gets a 407 "NTLM", the
    negotiate message a challenge, and the authenticate message the tunnel to an echo (or, with
    `refuse`, another 407). `seen` lists the kind of each CONNECT's credentials."""

    CHALLENGE = base64.b64encode(
        b"NTLMSSP\0" + b"\x02\0\0\0" + b"\0\0\0\0\x30\0\0\0" + b"\x05\x82\x08\0" +
        b"\x01\x23\x45\x67\x89\xab\xcd\xef" + b"\0" * 8 + b"\0\0\0\0\x30\0\0\0").decode()

    def __init__(self, refuse=False):
        super().__init__()
        self.refuse = refuse
        self.seen = []

    def _client(self, conn):
        data = b""
        try:
            while True:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                head, data = data.split(b"\r\n\r\n", 1)
                auth = re.search(rb"(?im)^Proxy-Authorization: *(\S+) *(\S*)", head)
                kind = "-" if not auth else auth.group(1).decode()
                if auth and auth.group(1) == b"NTLM":
                    kind = {b"TlRMTVNTUAAB": "type1", b"TlRMTVNTUAAD": "type3"}.get(
                        auth.group(2)[:12], "NTLM?")
                self.seen.append(kind)
                if kind == "type3" and not self.refuse:
                    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                    while True:
                        chunk = data or conn.recv(65536)
                        data = b""
                        if not chunk:
                            return
                        conn.sendall(chunk)
                challenge = f"NTLM {self.CHALLENGE}" if kind == "type1" else "NTLM"
                conn.sendall(f"HTTP/1.1 407 Login\r\nProxy-Authenticate: {challenge}\r\n"
                             "Content-Length: 5\r\n\r\nlogin".encode())
        except OSError:
            return
        finally:
            conn.close()


@pytest.mark.parametrize("refuse, status", [(False, 200), (True, 502)])
def test_connect_logs_in_to_an_ntlm_parent_once(proxies, refuse, status):
    parent = NtlmParent(refuse).start()
    try:
        proxy = through_parent(proxies, parent, "secret", domain="EXAMPLE")
        tunnel_answers(proxy, 8443, status)
        # Asked without credentials, then the handshake once on one connection.
        assert parent.seen == ["-", "type1", "type3"]
    finally:
        parent.stop()
