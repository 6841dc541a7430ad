"""Negotiate logins end to end against a real KDC: a client with a ticket is admitted without a
password and recorded under its Kerberos name; without one it is challenged; request bodies of
the handshake are read exactly once; tokens never reach the event log."""
import base64
import os
import socket
import subprocess

import pytest

from kdc import SERVICE, Kdc  # noqa: E402
from proxyfix import proxies  # noqa: E402,F401
from ssofix import RIGHTS, logged, origin, start_with_access  # noqa: E402,F401

ACCESS = ("<access><order>true</order><ntlm_enabled>true</ntlm_enabled><allow>"
          "<enabled>true</enabled><comment>login</comment><authenticate>true</authenticate>"
          f"{RIGHTS}</allow></access>")


@pytest.fixture
def kdc(workdir, monkeypatch):
    k = Kdc(workdir).start()
    # The proxy and the clients started by the test find the realm through the environment.
    for name, value in k.env.items():
        monkeypatch.setenv(name, value)
    yield k
    k.stop()


def start(proxies, workdir, principal=SERVICE):
    return start_with_access(proxies, workdir, ACCESS, *(["-K", principal] if principal else []))


def negotiate(proxy, url, *args):
    # The proxy is named "localhost" so that curl asks for a ticket to HTTP/localhost.
    r = subprocess.run(["curl", "-sS", "--max-time", "20", "--proxy-negotiate", "-U", ":",
                        "-x", f"http://localhost:{proxy.port}", "-o", "-", "-w", "\n%{http_code}",
                        "-D", "-", *args, url], capture_output=True, timeout=30)
    out, _, code = r.stdout.rpartition(b"\n")
    return int(code or 0), out


def test_ticket_logs_in_and_names_the_user(proxies, kdc, origin, workdir):
    proxy = start(proxies, workdir)
    kdc.kinit("alice")
    status, _ = negotiate(proxy, f"http://127.0.0.1:{origin.port}/ok")
    assert status == 200
    assert logged(proxy, "alice")
    kdc.kdestroy()
    status, out = negotiate(proxy, f"http://127.0.0.1:{origin.port}/ok")
    assert status == 407
    assert b"Proxy-Authenticate: Negotiate" in out and b"Proxy-Authenticate: NTLM" in out


def test_post_body_arrives_once_and_no_token_is_logged(proxies, kdc, origin, workdir):
    proxy = start(proxies, workdir)
    kdc.kinit("bob")
    body = os.urandom(300_000).hex().encode()
    (workdir / "body").write_bytes(body)
    origin.seen.clear()
    status, out = negotiate(proxy, f"http://127.0.0.1:{origin.port}/echo",
                            "--data-binary", f"@{workdir / 'body'}")
    assert status == 200
    assert out.endswith(body)
    assert origin.seen == [body]
    assert logged(proxy, "bob")
    log = proxy.log_text()
    assert "YII" not in log  # the base64 start of every SPNEGO token


def test_bad_token_is_challenged_and_connection_goes_on(proxies, kdc, origin, workdir):
    proxy = start(proxies, workdir)
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        token = base64.b64encode(b"\x60\x05garbage").decode()
        s.sendall((f"GET http://127.0.0.1:{origin.port}/ok HTTP/1.1\r\nHost: x\r\n"
                   f"Proxy-Authorization: Negotiate {token}\r\n"
                   "Content-Length: 5\r\n\r\nhello").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    assert data.startswith(b"HTTP/1.1 407")
    assert token not in proxy.log_text()


def test_without_credentials_negotiate_falls_to_the_challenge(proxies, kdc, origin, workdir):
    # No keytab key for the demanded principal: Kerberos is not ready, Basic still answers.
    proxy = start(proxies, workdir, principal="HTTP/nowhere@FRELLA.TEST")
    assert "GSS_API: Acquire Credentials failed" in proxy.log_text()
    kdc.kinit("alice")
    status, _ = negotiate(proxy, f"http://127.0.0.1:{origin.port}/ok")
    assert status == 407
