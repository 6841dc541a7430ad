"""Message framing end to end: lengths that do not fit, trailers, field names and values with odd
bytes, interim answers, hop-by-hop fields and answers that speak of proxy logins."""
import socket

import pytest

from peers import LenientOrigin  # noqa: E402
from proxyfix import closed, connect, odd, proxy, read_response  # noqa: F401


@pytest.fixture
def lenient():
    o = LenientOrigin().start()
    yield o
    o.stop()


def exchange(proxy, data, timeout=5):
    """Sends data; returns the first answer, ((status, headers), body, rest) or None when none
    came in time, and the socket, which the caller closes."""
    s = connect(proxy, timeout=timeout)
    s.sendall(data)
    try:
        return read_response(s), s
    except (socket.timeout, TimeoutError):
        return None, s


def status_of(answer):
    return answer[0][0] if answer and answer[0] else None


@pytest.mark.parametrize("length", ["9223372036854775808", "18446744073709551615"])
def test_request_length_past_int64_is_refused(proxy, lenient, length):
    hidden = b"GET /hidden HTTP/1.1\r\nHost: h\r\n\r\n"
    answer, s = exchange(proxy, b"POST http://127.0.0.1:%d/outer HTTP/1.1\r\nHost: x\r\n"
                         b"Content-Length: %s\r\n\r\n" % (lenient.port, length.encode()) + hidden)
    assert status_of(answer) == 400
    assert closed(s)
    s.close()
    assert lenient.requests == []


def test_response_length_past_int64_is_a_bad_response(proxy, odd):
    odd.route("/huge", lambda h, b, c: c.sendall(
        b"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n"
        b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nevil"))
    odd.route("/next", lambda h, b, c: c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngood"))
    answer, s = exchange(proxy, b"GET http://127.0.0.1:%d/huge HTTP/1.1\r\nHost: x\r\n\r\n"
                         % odd.port)
    assert status_of(answer) == 502
    # What the server sent after the refused header never reaches the client.
    s.sendall(b"GET http://127.0.0.1:%d/next HTTP/1.1\r\nHost: x\r\n\r\n" % odd.port)
    _, body, _ = read_response(s, answer[2])
    s.close()
    assert body == b"good"


ODD_RESPONSE_LINES = [
    ("vt-after-name", b"Transfer-Encoding\x0b: chunked"),
    ("ff-before-name", b"\x0cTransfer-Encoding: chunked"),
    ("us-after-name", b"Transfer-Encoding\x1f: chunked"),
    ("nbsp-after-name", b"Transfer-Encoding\xa0: chunked"),
    ("del-in-value", b"X-A: 1\x7f"),
    ("bare-cr", b"X-A: 1\rTransfer-Encoding: chunked"),
]


@pytest.mark.parametrize("line", [c[1] for c in ODD_RESPONSE_LINES],
                         ids=[c[0] for c in ODD_RESPONSE_LINES])
def test_response_fields_with_odd_bytes_are_a_bad_response(proxy, odd, line):
    odd.route("/odd", lambda h, b, c: c.sendall(
        b"HTTP/1.1 200 OK\r\n" + line + b"\r\nContent-Length: 5\r\n\r\nhello"))
    answer, s = exchange(proxy, b"GET http://127.0.0.1:%d/odd HTTP/1.1\r\nHost: x\r\n\r\n"
                         % odd.port)
    s.close()
    assert status_of(answer) == 502


def chunked_request(port, trailers):
    return (b"POST http://127.0.0.1:%d/up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
            b"\r\n5\r\nhello\r\n0\r\n" % port + trailers + b"\r\n")


def test_request_trailers_pass_only_as_valid_end_to_end_fields(proxy, lenient):
    trailers = (b"X-Sum: 42\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n"
                b"Host: elsewhere\r\nSet-Cookie: a=1\r\nX-Note:\tok \xe9\r\n")
    answer, s = exchange(proxy, chunked_request(lenient.port, trailers))
    s.close()
    assert status_of(answer) == 200
    (_, _, seen), = lenient.requests
    assert seen == [(b"x-sum", b"42"), (b"x-note", b"ok")]


@pytest.mark.parametrize("trailer", [
    b"X-Long: " + b"a" * 20000 + b"\r\n",    # longer than a line may be
    b"X-A: 1\rX-B: 2\r\n",                   # bare CR
    b"\x0b\r\n",                              # a line some readers take for the empty one
    b"X-A\x0b: 1\r\n",                        # a name that is no token
    b"X-A: 1\x01\r\n",                        # a control byte in the value
    b"GET /hidden HTTP/1.1\r\n",              # no field at all
    b" X-A: 1\r\n",                           # folded
], ids=["long", "bare-cr", "vt-line", "vt-name", "control-value", "no-colon", "folded"])
def test_bad_request_trailers_fail_the_request(proxy, lenient, trailer):
    answer, s = exchange(proxy, chunked_request(lenient.port, trailer))
    assert status_of(answer) == 400
    assert closed(s)
    s.close()
    # The origin got the start of the body and then a close: never a complete request.
    assert all(trailers is None for _, _, trailers in lenient.requests)


def test_fields_named_in_connection_are_not_forwarded(proxy, odd):
    def answer(head, body, conn):
        conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: keep-alive, X-Resp-Hop\r\nX-Resp-Hop: 1\r\n"
                     b"X-Resp-Keep: 2\r\nContent-Length: 2\r\n\r\nok")
    odd.route("/hop", answer)
    answer_, s = exchange(proxy, b"GET http://127.0.0.1:%d/hop HTTP/1.1\r\nHost: x\r\n"
                          b"Connection: X-Hop, Referer\r\nX-Hop: secret\r\nReferer: http://r/\r\n"
                          b"X-Keep: 1\r\n\r\n" % odd.port)
    s.close()
    (status, headers), body, _ = answer_
    assert status == 200 and body == b"ok"
    assert "x-resp-hop" not in headers and headers["x-resp-keep"] == "2"
    head = odd.requests[-1][0].lower()
    assert b"x-hop" not in head and b"referer" not in head and b"x-keep: 1" in head


def test_interim_answers_are_regenerated(proxy, odd):
    def early_hints(head, body, conn):
        conn.sendall(b"HTTP/1.1 103 Hints\r\nLink: </a.css>; rel=preload\r\nConnection: X-Hop\r\n"
                     b"X-Hop: 1\r\nKeep-Alive: timeout=1\r\n\r\n"
                     b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    odd.route("/hints", early_hints)
    s = connect(proxy)
    s.sendall(b"GET http://127.0.0.1:%d/hints HTTP/1.1\r\nHost: x\r\n\r\n" % odd.port)
    data = b""
    while b"ok" not in data:
        chunk = s.recv(65536)
        assert chunk
        data += chunk
    s.close()
    interim, final = data.split(b"\r\n\r\n", 1)
    assert interim == b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload"
    assert final.startswith(b"HTTP/1.1 200 OK\r\n")


@pytest.mark.parametrize("status", [407, 200])
def test_origin_never_asks_the_client_for_a_proxy_login(proxy, odd, status):
    odd.route("/login", lambda h, b, c: c.sendall(
        b"HTTP/1.1 %d Whatever\r\nProxy-Authenticate: Basic realm=\"fake\"\r\n"
        b"Content-Length: 2\r\n\r\nno" % status))
    answer, s = exchange(proxy, b"GET http://127.0.0.1:%d/login HTTP/1.1\r\nHost: x\r\n\r\n"
                         % odd.port)
    s.close()
    (got, headers), _, _ = answer
    assert got == (502 if status == 407 else 200)
    assert "proxy-authenticate" not in headers


def test_debug_dumps_mask_url_credentials(workdir, odd):
    from proxyfix import Proxy
    odd.route("/", lambda h, b, c: c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
    p = Proxy(workdir)
    p.extra = ["-d", str(0xFFFFFFF)]
    p.start()
    try:
        answer, s = exchange(p, b"GET http://alice:s3cr3t@127.0.0.1:%d/ HTTP/1.1\r\nHost: x\r\n\r\n"
                             % odd.port)
        s.close()
        assert status_of(answer) == 200
    finally:
        p.stop()
    log = p.log_text()
    assert "http://***@127.0.0.1" in log
    assert "s3cr3t" not in log and "alice" not in log
