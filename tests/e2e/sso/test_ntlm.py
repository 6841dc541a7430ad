"""NTLM logins relayed to the authentication service: the handshake inside one request, the
real peer address sent, a POST arriving once and whole, and a service that is down or
misbehaves never admitting anyone."""
import base64
import os
import re
import socket
import struct
import subprocess
import sys
from pathlib import Path

import pytest

from authservice import AuthService  # noqa: E402
from proxyfix import proxies  # noqa: E402,F401
from conftest import wait_for  # noqa: E402
from ssofix import RIGHTS, logged, origin, shipped_access_block, start_with_access  # noqa: E402,F401

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "dnsbl"))
from dnsfix import dns_server, with_resolver  # noqa: E402,F401
from filterfix import entry, section, url_filter  # noqa: E402


def access(port):
    return ("<access><order>true</order><ntlm_enabled>true</ntlm_enabled>"
            f"<auth_service_host>127.0.0.1</auth_service_host>"
            f"<auth_service_port>{port}</auth_service_port>"
            "<allow><enabled>true</enabled><comment>basic</comment><entry_user>carl</entry_user>"
            f"<entry_password>carl-pw</entry_password>{RIGHTS}</allow>"
            "<allow><enabled>true</enabled><comment>login</comment>"
            f"<authenticate>true</authenticate>{RIGHTS}</allow></access>")


@pytest.fixture
def service():
    s = AuthService().start()
    yield s
    s.stop()


def start(proxies, workdir, port):
    return start_with_access(proxies, workdir, access(port))


def ntlm(proxy, url, *args, user="alice:secret"):
    r = subprocess.run(["curl", "-sS", "--max-time", "20", "--proxy-ntlm", "-U", user,
                        "-x", proxy.url(), "-o", "-", "-w", "\n%{http_code}", *args, url],
                       capture_output=True, timeout=30)
    out, _, code = r.stdout.rpartition(b"\n")
    return int(code or 0), out


def head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def type1():
    return base64.b64encode(b"NTLMSSP\0" + struct.pack("<II", 1, 0x00088207)).decode()


def type3(user):
    name = user.encode("utf-16-le")
    message = bytearray(b"NTLMSSP\0" + struct.pack("<I", 3) + b"\0" * 52)
    struct.pack_into("<HHI", message, 36, len(name), len(name), 64)
    struct.pack_into("<I", message, 60, 1)
    return base64.b64encode(bytes(message) + name).decode()


def test_curl_logs_in_and_the_peer_address_is_sent(proxies, service, origin, workdir):
    proxy = start(proxies, workdir, service.port)
    status, out = ntlm(proxy, f"http://127.0.0.1:{origin.port}/echo",
                       "-H", "X-Forwarded-For: 10.9.9.9")
    assert status == 200
    assert service.forwarded and set(service.forwarded) == {"127.0.0.1"}
    assert logged(proxy, "alice")
    log = proxy.log_text()
    # The client's negotiate and authenticate messages are credentials: never logged.
    assert "TlRMTVNTUAAB" not in log and "TlRMTVNTUAAD" not in log


def test_challenge_then_admission_on_one_connection(proxies, service, origin, workdir):
    proxy = start(proxies, workdir, service.port)
    url = f"http://127.0.0.1:{origin.port}/echo"
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        s.sendall(f"POST {url} HTTP/1.1\r\nHost: x\r\nProxy-Authorization: NTLM {type1()}\r\n"
                  "Content-Length: 5\r\n\r\nfirst".encode())
        answer = head(s)
        assert answer.startswith(b"HTTP/1.1 407")
        assert re.search(rb"Proxy-Authenticate: NTLM TlRMTVNTUAAC", answer)
        origin.seen.clear()
        s.sendall(f"POST {url} HTTP/1.1\r\nHost: x\r\nProxy-Authorization: NTLM {type3('dora')}"
                  "\r\nContent-Length: 6\r\n\r\nsecond".encode())
        answer = head(s)
        assert answer.startswith(b"HTTP/1.1 200")
    assert origin.seen == [b"second"]


def test_post_through_the_handshake_arrives_once(proxies, service, origin, workdir):
    proxy = start(proxies, workdir, service.port)
    body = os.urandom(200_000).hex().encode()
    (workdir / "body").write_bytes(body)
    origin.seen.clear()
    status, out = ntlm(proxy, f"http://127.0.0.1:{origin.port}/echo",
                       "--data-binary", f"@{workdir / 'body'}")
    assert status == 200 and out == body
    assert origin.seen == [body]


@pytest.mark.parametrize("mode", ["down", "admit-anyone", "forged-user", "huge-challenge"])
def test_a_bad_service_admits_nobody_and_basic_goes_on(proxies, service, origin, workdir, mode):
    if mode == "down":
        service.stop()
    service.mode = mode
    proxy = start(proxies, workdir, service.port)
    url = f"http://127.0.0.1:{origin.port}/echo"
    status, _ = ntlm(proxy, url)
    assert status == 407
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        s.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\nProxy-Authorization: NTLM {type3('eve')}"
                  "\r\n\r\n".encode())
        assert head(s).startswith(b"HTTP/1.1 407")
    status, _ = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-x",
                                proxy.url(), "-U", "carl:carl-pw", url],
                               capture_output=True, text=True, timeout=30).stdout, None
    assert status == "200"


def test_a_client_that_leaves_mid_handshake_ends_it(proxies, service, origin, workdir):
    proxy = start(proxies, workdir, service.port)
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        s.sendall(f"GET http://127.0.0.1:{origin.port}/echo HTTP/1.1\r\nHost: x\r\n"
                  f"Proxy-Authorization: NTLM {type1()}\r\n\r\n".encode())
        assert head(s).startswith(b"HTTP/1.1 407")
    assert wait_for(lambda: "[IP:127.0.0.1] no response from client" in proxy.log_text(), 10)


def test_the_last_leg_is_judged_by_its_own_sites_categories(proxies, service, origin, workdir,
                                                             dns_server):
    """The request read on the handshake's last leg replaces the first: the site's categories
    (and every other thing taken from the first request) are taken again from it."""
    # Both sites have categories: a site without any would be looked up again on every pass.
    server = dns_server(addresses={"site.test": "127.0.0.1", "other.test": "127.0.0.1"},
                        mx=[("site.test.cat.test", "news", 50),
                            ("other.test.cat.test", "sports", 90)])
    rule = entry("cprofile", categorynames="news", scorerange="40-60", addprofiles="newsy")
    sections = (section("cProfiles", f"<enabled>true</enabled><hints_directory>{workdir / 'hints'}"
                        "</hints_directory><zone>cat.test</zone>" + rule) +
                url_filter("false", entry("block", comment="news", profiles="newsy")))
    proxy = proxies.start(
        config_edit=lambda t: t.replace(shipped_access_block(), access(service.port))
                               .replace("</filtrella>", sections + "</filtrella>"),
        preexec=with_resolver(server.resolv_conf()))
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        s.sendall(f"GET http://other.test:{origin.port}/ok HTTP/1.1\r\nHost: x\r\n"
                  f"Proxy-Authorization: NTLM {type1()}\r\n\r\n".encode())
        assert head(s).startswith(b"HTTP/1.1 407")
        s.sendall(f"GET http://site.test:{origin.port}/ok HTTP/1.1\r\nHost: x\r\n"
                  f"Proxy-Authorization: NTLM {type3('dora')}\r\n\r\n".encode())
        assert head(s).startswith(b"HTTP/1.1 403")


def test_a_body_only_on_the_last_leg_is_relayed(proxies, service, origin, workdir):
    """The first leg has no body, the last one has: its body goes to the server, never left
    behind to be read as the next request."""
    proxy = start(proxies, workdir, service.port)
    url = f"http://127.0.0.1:{origin.port}/echo"
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        s.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\nProxy-Authorization: NTLM {type1()}\r\n"
                  "\r\n".encode())
        assert head(s).startswith(b"HTTP/1.1 407")
        origin.seen.clear()
        body = b"GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"
        s.sendall(f"POST {url} HTTP/1.1\r\nHost: x\r\nProxy-Authorization: NTLM {type3('dora')}"
                  f"\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)
        assert head(s).startswith(b"HTTP/1.1 200")
    assert origin.seen == [body]
