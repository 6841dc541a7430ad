"""Requests for the proxy itself: one that would come back to the proxy (by any name of its
address and port, or carrying its own Via token) is refused as a loop before the web interface
is considered; in origin form the interface answers only for its own names and the proxy's,
never for another site's Host; and a request line of another HTTP major version is refused."""
import re
import socket

import pytest

from peers import OddOrigin
from proxyfix import proxies, read_response  # noqa: F401

RIGHTS = "<access_flags>proxy,transparent,hostheader,connect</access_flags>"
LOG_PAGE = b"Regular expression match"  # the event-log page's search form


def entry(addresses, rights):
    return ("<allow><enabled>true</enabled><comment>t</comment>"
            f"<client_addresses>{addresses}</client_addresses>"
            f"<access_flags>{rights}</access_flags></allow>")


def access(*entries):
    return ("<access><order>true</order><ntlm_enabled>false</ntlm_enabled>" + "".join(entries) +
            "</access>")


def with_access(block):
    def edit(text):
        return re.sub(r"<access>.*?</access>", block, text, count=1, flags=re.S)
    return edit


# The proxy's own address has the interface right, the rest of loopback has not: a request the
# proxy forwarded to itself would arrive from 127.0.0.1.
ADMIN_HERE = access(entry("127.0.0.1-127.0.0.1", "interface,proxy,transparent,hostheader,connect"),
                    entry("127.0.0.0-127.255.255.255", "proxy,transparent,hostheader,connect"))


def ask(proxy, text, source="127.0.0.1"):
    """Sends one request from source; (status, headers, body)."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10,
                                  source_address=(source, 0)) as s:
        s.sendall(text.encode())
        (status, headers), body, _ = read_response(s)
        return status, headers, body


@pytest.fixture
def origin():
    def answer(head, body, conn):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\norigin")
    o = OddOrigin().route("/", answer).route("/filtrella.cfg/log", answer).start()
    yield o
    o.stop()


def test_a_request_back_to_the_proxy_is_a_loop_whatever_it_calls_the_proxy(proxies):
    proxy = proxies.start(config_edit=with_access(ADMIN_HERE))
    port = proxy.port
    for target in [f"http://localhost:{port}/filtrella.cfg/log",
                   f"http://127.0.0.1:{port}/filtrella.cfg/log",
                   f"http://0.0.0.0:{port}/filtrella.cfg/log",
                   f"http://LocalHost:{port}/log"]:
        status, _, body = ask(proxy, f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n",
                              source="127.0.0.2")
        assert status == 405 and LOG_PAGE not in body, (target, status)
    status, _, _ = ask(proxy, f"CONNECT localhost:{port} HTTP/1.1\r\nHost: x\r\n\r\n",
                       source="127.0.0.2")
    assert status == 405
    log = proxy.log_text()
    assert f"[IP:127.0.0.2] Breach: denied: transparent:{port}" in log
    assert "request for web interface from 127.0.0.1" not in log


def via_seen(origin):
    head = origin.requests[-1][0].decode()
    return re.search(r"\r\nVia: ([^\r]*)", head).group(1)


def test_a_request_carrying_the_proxys_own_via_came_back(proxies, origin):
    proxy = proxies.start()
    other = proxies.start()
    url = f"http://127.0.0.1:{origin.port}/"
    assert ask(proxy, f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n")[0] == 200
    own = via_seen(origin)
    assert ask(other, f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n")[0] == 200
    # Another filtrella on the same address and port (a copy elsewhere, or before a restart)
    # writes another token.
    foreign = via_seen(origin).replace(f":{other.port} ", f":{proxy.port} ")
    assert foreign != own
    assert ask(proxy, f"GET {url} HTTP/1.1\r\nHost: x\r\nVia: {foreign}\r\n\r\n")[0] == 200
    for via in [own, f"1.1 squid, {own}"]:
        status, _, _ = ask(proxy, f"GET {url} HTTP/1.1\r\nHost: x\r\nVia: {via}\r\n\r\n")
        assert status == 405, via
    # In a line of its own beside another hop's, and before the interface is considered.
    status, _, body = ask(proxy, f"GET /filtrella.cfg/log HTTP/1.1\r\nHost: filtrella.cfg\r\n"
                                 f"Via: 1.1 squid\r\nVia: {own}\r\n\r\n")
    assert status == 405 and LOG_PAGE not in body


def test_the_interface_in_origin_form_answers_only_for_its_own_names(proxies, origin):
    proxy = proxies.start(config_edit=with_access(ADMIN_HERE))
    port = proxy.port
    # (request line and headers, source, status, text in the body)
    cases = [
        (f"GET /filtrella.cfg/log HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}", "127.0.0.1",
         200, b"origin"),
        ("GET /filtrella.cfg/log HTTP/1.0", "127.0.0.1", 200, LOG_PAGE),
        ("GET /log HTTP/1.1\r\nHost: filtrella.cfg", "127.0.0.1", 200, LOG_PAGE),
        ("GET /log HTTP/1.1\r\nHost: FILTRELLA.CFG:80", "127.0.0.1", 200, LOG_PAGE),
        (f"GET /log HTTP/1.1\r\nHost: 127.0.0.1:{port}", "127.0.0.1", 200, LOG_PAGE),
        (f"GET /filtrella.cfg/log HTTP/1.1\r\nHost: 127.0.0.1:{port}", "127.0.0.1", 200,
         LOG_PAGE),
        ("GET /log HTTP/1.1\r\nHost: 127.0.0.1", "127.0.0.1", 200, LOG_PAGE),
        ("GET /log HTTP/1.1\r\nHost: filtrella", "127.0.0.1", 200, LOG_PAGE),
        (f"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:{port}", "127.0.0.1", 200,
         b"filtrella_requests_total"),
        (f"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:{port}", "127.0.0.2", 403, b""),
    ]
    for head, source, status, text in cases:
        got, _, body = ask(proxy, head + "\r\n\r\n", source=source)
        assert got == status and text in body, (head, source, got, body[:200])
    assert origin.requests[0][0].startswith(b"GET /filtrella.cfg/log ")
    # Another site's Host with the interface's path is that site's request, refused like any
    # transparent request where it may not be made.
    plain = proxies.start(config_edit=with_access(access(entry("127.0.0.0-127.255.255.255",
                                                               "interface,proxy"))))
    status, _, body = ask(plain, "GET /filtrella.cfg/log HTTP/1.1\r\nHost: evil.example\r\n\r\n")
    assert status == 403 and LOG_PAGE not in body


@pytest.mark.parametrize("version,status", [("HTTP/9.9", 505), ("HTTP/2.0", 505),
                                            ("HTTP/0.9", 505), ("HTTP/1.0", 200),
                                            ("HTTP/1.1", 200)])
def test_request_line_of_another_major_version(proxies, origin, version, status):
    proxy = proxies.start()
    got, _, _ = ask(proxy, f"GET http://127.0.0.1:{origin.port}/ {version}\r\nHost: x\r\n\r\n")
    assert got == status
