"""Choosing among parent proxies: ICP with squid as parent and as sibling, the ICP server
against hostile or silent peers, CARP against a reference hash, and parents that demand a
Basic login."""
import http.client
import re
import socket
import time

import pytest

from icpfix import HttpPeer, IcpSquid, UdpPeer, carp, free_udp_port, icp_packet, icp_parse, \
    icp_query  # noqa: E402
from proxyfix import curl, proxies  # noqa: E402,F401
from conftest import wait_for  # noqa: E402

ICP_AND_ERRORS = str(0x2000 | 0x4000 | 0x02000000)
CACHING = ("<caching>false</caching>", "<caching>true</caching>")


def rule(host, port, icp_mode="none", icp_port=0, extra=""):
    return (f"<rule><enabled>true</enabled><proxy_host>{host}</proxy_host>"
            f"<proxy_port>{port}</proxy_port><icp_mode>{icp_mode}</icp_mode>"
            f"<icp_peer_port>{icp_port}</icp_peer_port><protocols>http</protocols>{extra}</rule>")


def forwarding(rules, on=True, carp_on=False):
    return ("<forwarding>false</forwarding>",
            f"<forwarding>{'true' if on else 'false'}</forwarding>"
            f"<carp>{'true' if carp_on else 'false'}</carp>{rules}")


def icp_server(port, timeout_ms=500):
    """The cache's ICP settings: the server's port (0: none), bound to 127.0.0.1, and the
    time-out of the query round."""
    return ("<icp_timeout>2000</icp_timeout>",
            f"<icp_timeout>{timeout_ms}</icp_timeout><icp_port>{port}</icp_port>"
            f"<icp_address>127.0.0.1</icp_address>")


def start(proxies, workdir, replacements):
    log = workdir / f"access-{len(proxies.started)}.log"
    # The shipped file sets <carp> and <icp_port>: the replacements bring their own.
    fixed = [("<carp>false</carp>", ""), ("<icp_port>0</icp_port>", "")]
    proxy = proxies.start(fixed + list(replacements),
                          extra=["-a", str(log), "-d", ICP_AND_ERRORS, "-H", "frella-test"])
    proxy.access = log
    return proxy


def peer_codes(proxy, url):
    """The peer field (code/host) of url's access-log records."""
    wait_for(lambda: proxy.access.exists() and url in proxy.access.read_text(), 5)
    text = proxy.access.read_text() if proxy.access.exists() else ""
    return [line.split()[8] for line in text.splitlines()
            if len(line.split()) > 8 and line.split()[6] == url]


@pytest.fixture
def origin():
    o = HttpPeer()
    yield o
    o.stop()


def test_squid_parent_hit_and_miss(proxies, workdir, origin):
    squid = IcpSquid(workdir).start()
    try:
        # squid holds /held; filtrella's ICP round finds it there.
        assert curl_via(squid.port, origin.url("/held"), squid.host) == b"origin /held"
        proxy = start(proxies, workdir, [
            forwarding(rule(squid.host, squid.port, "parent", squid.icp_port)),
            icp_server(0, 1000)])
        for path, code in [("/held", "PARENT_HIT"), ("/new", "FIRST_PARENT_MISS")]:
            assert curl_via(proxy.port, origin.url(path)) == f"origin {path}".encode()
            assert peer_codes(proxy, origin.url(path)) == [f"{code}/{squid.host}"]
        assert origin.paths().count("/held") == 1
        assert wait_for(lambda: re.search(r"UDP_HIT/000 \d+ ICP_QUERY " +
                                          re.escape(origin.url("/held")), squid.log()), 5)
        assert re.search(r"UDP_MISS/000 \d+ ICP_QUERY " + re.escape(origin.url("/new")),
                         squid.log())
    finally:
        squid.stop()


def test_squid_sibling_asks_this_proxy(proxies, workdir, origin):
    icp_port = free_udp_port()
    # squid's address is listed as a peer; forwarding itself stays off.
    proxy = start(proxies, workdir, [
        forwarding(rule(IcpSquid.host, 1, "sibling", 3130), on=False),
        icp_server(icp_port), CACHING])
    assert curl_via(proxy.port, origin.url("/shared")) == b"origin /shared"
    squid = IcpSquid(workdir, peers=f"cache_peer 127.0.0.1 sibling {proxy.port} {icp_port} "
                                    "no-digest no-netdb-exchange").start()
    try:
        assert curl_via(squid.port, origin.url("/shared"), squid.host) == b"origin /shared"
        assert wait_for(lambda: "SIBLING_HIT/127.0.0.1" in squid.log(), 5), squid.log()
        assert origin.paths().count("/shared") == 1
        assert f"hit: {origin.url('/shared')}" in proxy.log_text()
    finally:
        squid.stop()


def curl_via(port, url, host="127.0.0.1"):
    """The body of url fetched through the proxy at host:port."""
    conn = http.client.HTTPConnection(host, port, timeout=20)
    conn.request("GET", url)
    body = conn.getresponse().read()
    conn.close()
    return body


def exchange(sock, packet, to):
    sock.sendto(packet, to)
    try:
        return sock.recvfrom(65536)[0]
    except (socket.timeout, ConnectionRefusedError):  # refused: nothing listens there
        return None


def test_icp_server_answers_peers_only(proxies, workdir, origin):
    icp_port = free_udp_port()
    proxy = start(proxies, workdir, [
        forwarding(rule("127.0.0.1", 1, "sibling", 3130), on=False),
        icp_server(icp_port), CACHING])
    assert curl_via(proxy.port, origin.url("/kept")) == b"origin /kept"
    cached, other = origin.url("/kept"), origin.url("/never")
    listed = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listed.bind(("127.0.0.1", 0))
    listed.settimeout(1)
    stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stranger.bind(("127.0.0.2", 0))
    stranger.settimeout(1)
    server = ("127.0.0.1", icp_port)
    try:
        for number, url, opcode in [(4242, cached, 2), (4243, other, 3)]:
            reply = icp_parse(exchange(listed, icp_query(number, url), server))
            assert (reply["opcode"], reply["number"]) == (opcode, number)
            assert reply["payload"] == url.encode() + b"\0"
            assert reply["length"] == 20 + len(url) + 1
        # A query whose length field lies is answered with the reply's own length.
        lying = bytearray(icp_query(4244, cached))
        lying[2:4] = (9000).to_bytes(2, "big")
        assert icp_parse(exchange(listed, bytes(lying), server))["length"] == 20 + len(cached) + 1
        silent_cases = [
            (listed, icp_query(1, cached)[:12], server),          # too short
            (listed, icp_packet(2, 2, cached.encode() + b"\0"), server),  # a HIT is no query
            (stranger, icp_query(3, cached, "127.0.0.2"), server),  # no configured peer
            (stranger, icp_query(4, cached, "127.0.0.2"), ("127.0.0.3", icp_port)),  # not bound
        ]
        for sock, packet, to in silent_cases:
            assert exchange(sock, packet, to) is None, packet[:4]
        log = proxy.log_text()
        assert "ICP packet too short" in log
        assert "unhandled ICP opcode: ICP_OP_HIT" in log
        # A stranger needs no connection and may forge its address: its datagrams are logged
        # at most once a second, the next line counting those dropped unlogged.
        before = log.count("which is no configured peer")
        for number in range(200):
            stranger.sendto(icp_query(100 + number, cached, "127.0.0.2"), server)
        # A listed peer's answer shows the server has read every datagram sent before it.
        assert exchange(listed, icp_query(4245, cached), server) is not None
        assert proxy.log_text().count("which is no configured peer") - before <= 2
        time.sleep(1.1)
        stranger.sendto(icp_query(400, cached, "127.0.0.2"), server)
        assert exchange(listed, icp_query(4246, cached), server) is not None
        lines = re.findall(r"which is no configured peer, dropped \((\d+) more since",
                           proxy.log_text())
        assert len(lines) <= 4
        assert len(lines) + sum(int(n) for n in lines) == 202  # every stranger's datagram
        # A listed peer's address can be forged too: its faulty datagrams are limited alike,
        # each kind of line on its own, the count dropped following the next line let through.
        before = proxy.log_text().count("ICP packet too short")
        for number in range(200):
            listed.sendto(icp_query(600 + number, cached)[:12], server)
        assert exchange(listed, icp_query(4247, cached), server) is not None
        assert proxy.log_text().count("ICP packet too short") - before <= 2
        time.sleep(1.1)
        listed.sendto(icp_query(900, cached)[:12], server)
        assert exchange(listed, icp_query(4248, cached), server) is not None
        lines = proxy.log_text().splitlines()
        shown = [i for i, line in enumerate(lines) if "ICP packet too short" in line][before:]
        dropped = [re.search(r"(\d+) more ICP lines like the one before dropped", lines[i + 1])
                   for i in shown if i + 1 < len(lines)]
        assert len(shown) + sum(int(m.group(1)) for m in dropped if m) == 201
    finally:
        listed.close()
        stranger.close()


def test_silent_and_malformed_peers_are_left_out(proxies, workdir, origin):
    def malformed(data):
        q = icp_parse(data)
        url = q["payload"][4:]
        # Too short, then a HIT for another request number: neither is an answer.
        return [data[:12], icp_packet(2, (q["number"] + 1) & 0xFFFFFFFF, url)]

    silent = UdpPeer("127.0.0.2")
    garbled = UdpPeer("127.0.0.3", malformed)
    fallback = HttpPeer(name="fallback")
    try:
        proxy = start(proxies, workdir, [
            forwarding(rule("127.0.0.2", 1, "sibling", silent.port) +
                       rule("127.0.0.3", 1, "parent", garbled.port) +
                       rule("127.0.0.1", fallback.port)),
            icp_server(0, 300)])
        for i in range(3):
            url = origin.url(f"/p{i}")
            assert curl_via(proxy.port, url) == f"fallback {url}".encode()
            assert peer_codes(proxy, url) == ["DEFAULT_PARENT/127.0.0.1"]
        # Asked by the first request only: down for 30 seconds, logged once each.
        assert (len(silent.queries), len(garbled.queries)) == (1, 1)
        log = proxy.log_text()
        for host in ("127.0.0.2", "127.0.0.3"):
            assert len(re.findall(rf"no ICP response received from {host}\b", log)) == 1
        assert "received unknown ICP response number" in log
        assert "ICP packet too short" in log
    finally:
        silent.stop()
        garbled.stop()
        fallback.stop()


def test_carp_matches_the_reference_hash(proxies, workdir, origin):
    hosts = ["127.0.0.1", "127.0.0.2", "127.0.0.3"]
    parents = [HttpPeer(host, name=host, cacheable=False) for host in hosts]
    try:
        proxy = start(proxies, workdir, [
            forwarding("".join(rule(p.host, p.port) for p in parents), carp_on=True)])
        conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=20)
        expected_direct = 0
        for i in range(200):
            url = origin.url(f"/c{i}")
            scores = {host: carp(url, host) for host in hosts}
            best = max(scores, key=scores.get)
            want = "origin" if carp(url, "frella-test") >= scores[best] else best
            expected_direct += want == "origin"
            conn.request("GET", url)
            body = conn.getresponse().read().decode()
            assert body.split()[0] == want, (url, scores)
        conn.close()
        assert 0 < expected_direct < 200
        assert sum(len(p.requests) for p in parents) == 200 - expected_direct
    finally:
        for p in parents:
            p.stop()


@pytest.mark.parametrize("password, status, close", [("secret", 200, False), ("wrong", 502, False),
                                                     ("secret", 200, True)])
def test_basic_parent_login(proxies, workdir, origin, password, status, close):
    parent = HttpPeer(name="parent", login=("alice", "secret"), close_challenge=close)
    try:
        proxy = start(proxies, workdir, [forwarding(rule(
            "127.0.0.1", parent.port,
            extra=f"<proxy_user>alice</proxy_user><proxy_password>{password}</proxy_password>"))])
        code, body = curl(proxy, origin.url("/private"))
        assert code == status, body
        if status == 200:
            assert body == b"parent " + origin.url("/private").encode()
        # The challenge, then the credentials once: a wrong password is not tried again.
        assert [auth is not None for _, auth in parent.requests] == [False, True]
    finally:
        parent.stop()
