"""Servers that answer badly on purpose: framing meant to split responses, answers that are not
HTTP/1.x, status codes out of range, refusals that try to write the event log, answers that
trickle for ever, and SOCKS servers whose replies do not add up."""
import socket
import time

import pytest

from conftest import wait_for
from hostile import (HostileSocks, forged_lines, forward_rule, framing_fields, recv_all,
                     socks5_reply, split_responses)
from proxyfix import connect, odd, proxies, proxy, read_response  # noqa: F401

FORGED = b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nevil"


@pytest.fixture
def make_proxy(proxies):
    return lambda *replacements: proxies.start(replacements)


def request(port, path, version="HTTP/1.1", extra=""):
    keep = "Proxy-Connection: keep-alive\r\n" if version == "HTTP/1.0" else ""
    return (f"GET http://127.0.0.1:{port}{path} {version}\r\nHost: x\r\n{keep}{extra}\r\n"
            .encode())


def status_of(head):
    return int(head.split(b" ")[1])


# ---- framing that would split one response into two ----

SPLIT = [
    # A coding before chunked: chunked framing, but a coding the proxy cannot take off.
    ("gzip-chunked", b"Transfer-Encoding: gzip, chunked\r\nContent-Encoding: x-foo\r\n", 502),
    ("two-lines", b"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 502),
    ("chunked-twice", b"Transfer-Encoding: chunked, chunked\r\n", 502),
    ("chunked-not-last", b"Transfer-Encoding: chunked, gzip\r\n", 502),
    ("identity", b"Transfer-Encoding: identity\r\n", 502),
    ("plain-chunked", b"Transfer-Encoding:  Chunked \r\nContent-Encoding: x-foo\r\n", 200),
]


@pytest.mark.parametrize("version", ["HTTP/1.1", "HTTP/1.0"])
@pytest.mark.parametrize("name,fields,want", SPLIT, ids=[c[0] for c in SPLIT])
def test_transfer_coding_lists_never_split_a_response(proxy, odd, name, fields, want, version):
    """Bytes after the chunked end (a second response) never reach the client, and no answer
    carries both Transfer-Encoding and Content-Length."""
    def answer(head, body, conn):
        conn.sendall(b"HTTP/1.1 200 OK\r\n" + fields + b"\r\n5\r\nhello\r\n0\r\n\r\n" + FORGED)
        time.sleep(0.5)
        return "close"
    odd.route("/split", answer)
    odd.route("/next", lambda h, b, c: c.sendall(
        b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngood"))
    s = connect(proxy, timeout=10)
    s.sendall(request(odd.port, "/split", version) + request(odd.port, "/next", version))
    data = recv_all(s)
    s.close()
    assert b"evil" not in data
    answers = split_responses(data)
    assert answers, data
    assert status_of(answers[0][0]) == want, data
    for head, _ in answers:
        assert framing_fields(head) != (True, True), head
        assert b"gzip" not in head.lower(), head
    if want == 200:
        assert b"hello" in answers[0][1]
        assert answers[-1][1] == b"good"


# ---- answers that are not HTTP/1.x ----

def echo(head, body, conn):
    conn.sendall(head + b"\r\n\r\n")


NOT_HTTP = [
    ("http09", lambda h, b, c: (c.sendall(b"<html>old style</html>\n"), "close")[1]),
    ("http09-kept-open", lambda h, b, c: (c.sendall(b"hello\r\n"), time.sleep(4))[0]),
    ("echo", echo),
    ("http2", lambda h, b, c: c.sendall(b"HTTP/2 404 Not Found\r\nContent-Length: 0\r\n\r\n")),
    ("icy", lambda h, b, c: c.sendall(b"ICY 200 OK\r\nContent-Length: 0\r\n\r\n")),
    ("lower-case", lambda h, b, c: c.sendall(b"http/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")),
    ("status-99", lambda h, b, c: c.sendall(b"HTTP/1.1 99 Low\r\nContent-Length: 0\r\n\r\n")),
    ("status-1", lambda h, b, c: c.sendall(b"HTTP/1.1 1 X\r\nContent-Length: 0\r\n\r\n")),
    ("status-600", lambda h, b, c: c.sendall(b"HTTP/1.1 600 X\r\nContent-Length: 0\r\n\r\n")),
    ("status-0200", lambda h, b, c: c.sendall(b"HTTP/1.1 0200 OK\r\nContent-Length: 0\r\n\r\n")),
    ("status-20x", lambda h, b, c: c.sendall(b"HTTP/1.1 20x OK\r\nContent-Length: 0\r\n\r\n")),
]


@pytest.mark.parametrize("name,handler", NOT_HTTP, ids=[c[0] for c in NOT_HTTP])
def test_answers_that_are_not_http1_are_bad_gateway(proxy, odd, name, handler):
    odd.route("/odd", handler)
    started = time.monotonic()
    s = connect(proxy, timeout=10)
    s.sendall(request(odd.port, "/odd"))
    (status, _), _, _ = read_response(s)
    s.close()
    assert status == 502
    # Refused at once, not after a time-out waiting for the end of a header that never comes.
    assert time.monotonic() - started < 3
    assert wait_for(lambda: "malformatted server response" in proxy.log_text(), 5)


@pytest.mark.parametrize("line,status", [(b"HTTP/1.0 200 OK", 200), (b"HTTP/1.1 599 Odd", 599),
                                         (b"HTTP/1.1 100", None), (b"HTTP/1.1 204", 204)])
def test_status_lines_in_range_pass(proxy, odd, line, status):
    def answer(head, body, conn):
        if status is None:  # a bare 1xx status line, then the real answer
            conn.sendall(line + b"\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        else:
            conn.sendall(line + b"\r\nContent-Length: 0\r\n\r\n")
    odd.route("/ok", answer)
    s = connect(proxy, timeout=10)
    s.sendall(request(odd.port, "/ok"))
    (got, _), _, _ = read_response(s)
    s.close()
    assert got == (status or 200)


# ---- the event log ----

def test_refused_answer_cannot_write_log_lines(proxy, odd):
    marker = "2031 01 01 00:00:00 [0] admin logged in"
    odd.route("/forge", lambda h, b, c: c.sendall(
        b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n" +
        marker.encode() + b"\r\n\rX: \x1b[2J\x00\x7f\r\n\r\nok"))
    s = connect(proxy, timeout=10)
    s.sendall(request(odd.port, "/forge"))
    (status, _), _, _ = read_response(s)
    s.close()
    assert status == 502
    assert wait_for(lambda: "admin logged in" in proxy.log_text(), 5)
    log = proxy.log_text()
    assert forged_lines(log, marker) == []
    assert "\x1b" not in log and "\x00" not in log and "\x7f" not in log
    # The dump of the refused answer is one line, with the bytes shown escaped.
    dump = [line for line in log.split("\n") if "admin logged in" in line]
    assert len(dump) == 1 and "\\r\\n" in dump[0] and "\\x1b" in dump[0]


# ---- SOCKS replies ----

AFTER_REPLY = b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged"
SOCKS = [
    ("socks4-granted", "socks4", "socks4_reply", b"\x00\x5a" + b"\x00" * 6, 200),
    ("socks4-version-4", "socks4", "socks4_reply", b"\x04\x5a" + b"\x00" * 6, 502),
    ("socks4-http", "socks4", "socks4_reply", b"HTTP/1.0", 502),
    ("socks5-ipv4", "socks5", "socks5_reply", socks5_reply(), 200),
    ("socks5-ipv6", "socks5", "socks5_reply", socks5_reply(kind=4, address=b"\0" * 15 + b"\1"),
     200),
    ("socks5-name", "socks5", "socks5_reply", socks5_reply(kind=3, address=b"\x09localhost"), 200),
    ("socks5-version-4", "socks5", "socks5_reply", socks5_reply(version=4), 502),
    ("socks5-version-0", "socks5", "socks5_reply", socks5_reply(version=0), 502),
    # An unknown address type: where the bound address ends cannot be told.
    ("socks5-type-9", "socks5", "socks5_reply", socks5_reply(kind=9, address=b"") + AFTER_REPLY,
     502),
    ("socks5-type-0", "socks5", "socks5_reply", socks5_reply(kind=0, address=b"") + AFTER_REPLY,
     502),
    ("socks5-method-version", "socks5", "method_reply", b"\x04\x00", 502),
]


@pytest.mark.parametrize("name,kind,field,reply,want", SOCKS, ids=[c[0] for c in SOCKS])
def test_socks_replies_are_checked(make_proxy, name, kind, field, reply, want):
    socks = HostileSocks()
    try:
        setattr(socks, field, reply)
        proxy = make_proxy(forward_rule("127.0.0.1", socks.port, kind))
        s = connect(proxy, timeout=10)
        s.sendall(request(9, "/"))
        (status, _), body, _ = read_response(s)
        s.close()
        assert status == want
        if want == 200:
            assert body == HostileSocks.BODY
        else:
            assert body != b"forged"
            assert wait_for(lambda: f"connection to {kind} server failed" in proxy.log_text(), 5)
    finally:
        socks.close()


# ---- answers that never end ----

LIMITS = [("<timeout>120</timeout>", "<timeout>3</timeout>"),
          ("<response_timeout>3600</response_timeout>", "<response_timeout>4</response_timeout>")]


def trickle(first, piece, every=1.0, count=15):
    def answer(head, body, conn):
        conn.sendall(first)
        for _ in range(count):
            time.sleep(every)
            conn.sendall(piece)
        return "close"
    return answer


def read_until_end(sock, limit=20):
    """What the proxy sends until it closes or has sent a final 5xx answer."""
    data = b""
    sock.settimeout(limit)
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, TimeoutError, ConnectionResetError):
            break
        if not chunk:
            break
        data += chunk
        if b"HTTP/1.1 50" in data and b"</html>" in data.lower():
            break
    return data


TRICKLES = [
    ("body-bytes", "HTTP/1.1", b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", b"x"),
    ("until-close", "HTTP/1.1", b"HTTP/1.1 200 OK\r\n\r\n", b"x"),
    ("chunks", "HTTP/1.1", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", b"1\r\nx\r\n"),
    ("chunks-buffered", "HTTP/1.0", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
     b"1\r\nx\r\n"),
    ("interim", "HTTP/1.1", b"HTTP/1.1 102 Processing\r\n\r\n", b"HTTP/1.1 102 Processing\r\n\r\n"),
]


@pytest.mark.parametrize("name,version,first,piece", TRICKLES, ids=[c[0] for c in TRICKLES])
def test_trickling_server_is_cut_off(make_proxy, odd, name, version, first, piece):
    """Each piece comes well within the 3-second time-out; the 4-second limit on the whole
    answer ends it all the same."""
    odd.route("/trickle", trickle(first, piece))
    proxy = make_proxy(*LIMITS)
    s = connect(proxy, timeout=20)
    started = time.monotonic()
    s.sendall(request(odd.port, "/trickle", version))
    data = read_until_end(s)
    elapsed = time.monotonic() - started
    s.close()
    assert 3.5 < elapsed < 9, (elapsed, data[-200:])
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else 0
    if name == "interim":
        assert b"HTTP/1.1 504" in data
    elif name == "chunks-buffered":
        assert status == 502
    else:
        assert status == 200 and not data.endswith(b"0\r\n\r\n") and data.count(b"x") < 15
    assert wait_for(lambda: "did not finish its answer within the time limit" in proxy.log_text(),
                    5)


def test_answer_that_keeps_moving_outlasts_the_limit(make_proxy, odd):
    """Bytes that keep coming extend the limit: 384 KiB over 6 seconds passes a 4-second limit."""
    piece = b"y" * 16384
    odd.route("/steady", trickle(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (24 * 16384),
                                 piece, every=0.25, count=24))
    proxy = make_proxy(*LIMITS)
    s = connect(proxy, timeout=20)
    s.sendall(request(odd.port, "/steady"))
    (status, _), body, _ = read_response(s)
    s.close()
    assert status == 200 and body == piece * 24


@pytest.mark.parametrize("count,want", [(10, 200), (11, 502)])
def test_interim_answers_are_capped(proxy, odd, count, want):
    odd.route("/interim", lambda h, b, c: c.sendall(
        b"HTTP/1.1 102 Processing\r\n\r\n" * count +
        b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
    s = connect(proxy, timeout=10)
    s.sendall(request(odd.port, "/interim"))
    rest = b""
    while True:
        (status, _), body, rest = read_response(s, rest)
        if status >= 200:
            break
    s.close()
    assert status == want


# ---- chunk framing in any pieces ----

@pytest.mark.parametrize("version", ["HTTP/1.1", "HTTP/1.0"])
@pytest.mark.parametrize("step", [1, 2, 5])
def test_chunk_framing_split_anywhere(proxy, odd, version, step):
    """Framing parsed where it lies in the read-ahead buffer or waited for when it is cut: the
    body comes out the same however the server's writes split it."""
    chunks = b"".join(b"%x;ext=1\r\n%s\r\n" % (n, bytes([97 + n]) * n) for n in range(1, 12))
    body = chunks + b"0\r\nX-Sum: 1\r\n\r\n"
    want = b"".join(bytes([97 + n]) * n for n in range(1, 12))

    def dribble(head, _, conn):
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
        for i in range(0, len(body), step):
            conn.sendall(body[i:i + step])
            time.sleep(0.002)
    odd.route("/dribble", dribble)
    s = connect(proxy, timeout=10)
    s.sendall(request(odd.port, "/dribble", version))
    (status, headers), got, _ = read_response(s)
    s.close()
    assert status == 200 and got == want
    assert ("content-length" in headers) == (version == "HTTP/1.0")
