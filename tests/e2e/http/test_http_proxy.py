"""HTTP proxying end to end: bodies both ways, keep-alive, pipelining, odd servers, bad input."""
import hashlib
import random
import socket
import subprocess
import threading
import time

import pytest

from proxyfix import (FILES, closed, connect, curl, md5, nginx, odd, proxies,  # noqa: F401
                      proxy, read_response)


@pytest.mark.parametrize("name", ["1k.bin", "1m.bin"])
def test_get_files_through_nginx(proxy, nginx, name):
    code, body = curl(proxy, f"http://127.0.0.1:{nginx.port}/{name}")
    assert code == 200
    assert md5(body) == md5(FILES[name])


def test_head_and_post_to_nginx(proxy, nginx):
    r = subprocess.run(["curl", "-sS", "-I", "-x", proxy.url(),
                        f"http://127.0.0.1:{nginx.port}/1m.bin"], capture_output=True, timeout=10)
    assert b"200 OK" in r.stdout and b"Content-Length: 1048576" in r.stdout
    # nginx refuses POST to a static file; the refusal comes back, the body is relayed.
    code, _ = curl(proxy, f"http://127.0.0.1:{nginx.port}/1k.bin", "--data-binary", "x" * 5000)
    assert code == 405


def echo_digest(head, body, conn):
    digest = hashlib.md5(body).hexdigest().encode()
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(digest), digest))


@pytest.mark.parametrize("extra", [[], ["-H", "Transfer-Encoding: chunked"],
                                   ["-H", "Expect: 100-continue"]])
def test_post_bodies_relayed(proxy, odd, workdir, extra):
    odd.route("/echo", echo_digest)
    data = random.randbytes(300_000)
    path = workdir / "post.bin"
    path.write_bytes(data)
    code, body = curl(proxy, f"http://127.0.0.1:{odd.port}/echo", "--data-binary", f"@{path}",
                      *extra)
    assert code == 200 and body.decode() == md5(data)
    if extra and "Expect" in extra[1]:
        assert b"expect: 100-continue" in odd.requests[-1][0].lower()


def test_keepalive_and_pipelining_on_one_connection(proxy, nginx):
    url = f"http://127.0.0.1:{nginx.port}"
    s = connect(proxy)
    rest = b""
    for name in ["1k.bin", "index.html", "1k.bin"]:
        s.sendall(f"GET {url}/{name} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        (status, _), body, rest = read_response(s, rest)
        assert status == 200 and body == FILES[name]
    # Three requests in one write: three answers in order.
    s.sendall(b"".join(f"GET {url}/{n} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
                       for n in ["index.html", "1k.bin", "index.html"]))
    for name in ["index.html", "1k.bin", "index.html"]:
        (status, _), body, rest = read_response(s, rest)
        assert status == 200 and body == FILES[name]
    # Origin form with a Host header works too.
    s.sendall(f"GET /1k.bin HTTP/1.1\r\nHost: 127.0.0.1:{nginx.port}\r\n\r\n".encode())
    (status, _), body, rest = read_response(s, rest)
    assert status == 200 and body == FILES["1k.bin"]
    s.close()


def test_chunked_response_with_trailers(proxy, odd):
    def chunked(head, body, conn):
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Sum: 42\r\n\r\n")
    odd.route("/chunked", chunked)
    s = connect(proxy)
    s.sendall(f"GET http://127.0.0.1:{odd.port}/chunked HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    (status, headers), body, rest = read_response(s)
    assert status == 200 and body == b"hello world" and headers["_trailers"] == "X-Sum: 42"
    # An HTTP/1.0 client gets it whole with a length.
    s.sendall(f"GET http://127.0.0.1:{odd.port}/chunked HTTP/1.0\r\n"
              f"Proxy-Connection: keep-alive\r\n\r\n".encode())
    (status, headers), body, _ = read_response(s, rest)
    assert body == b"hello world" and headers["content-length"] == "11"


def test_response_without_length_ends_at_close(proxy, odd):
    def no_length(head, body, conn):
        conn.sendall(b"HTTP/1.1 200 OK\r\n\r\n" + b"a" * 100_000)
        return "close"
    odd.route("/nolength", no_length)
    code, body = curl(proxy, f"http://127.0.0.1:{odd.port}/nolength")
    assert code == 200 and body == b"a" * 100_000


@pytest.mark.parametrize("answer", [
    b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"b" * 600,
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + b"c" * 16 + b"\r\n5\r\nab",
])
def test_early_close_is_not_complete(proxy, odd, answer):
    def early(head, body, conn):
        conn.sendall(answer)
        return "close"
    odd.route("/early", early)
    s = connect(proxy)
    s.sendall(f"GET http://127.0.0.1:{odd.port}/early HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    (status, headers), body, _ = read_response(s)
    assert body is None  # cut short: the client sees a short body and a close
    assert closed(s)


def test_extra_bytes_never_reach_the_next_request(proxy, odd):
    def extra(head, body, conn):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n"
                     b"Content-Length: 4\r\n\r\nevil")
    odd.route("/extra", extra)
    odd.route("/next", lambda h, b, c: c.sendall(
        b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngood"))
    s = connect(proxy)
    base = f"http://127.0.0.1:{odd.port}"
    s.sendall(f"GET {base}/extra HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    _, body, rest = read_response(s)
    assert body == b"ok"
    time.sleep(0.2)
    s.sendall(f"GET {base}/next HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    _, body, _ = read_response(s, rest)
    assert body == b"good"


def test_slow_body_is_relayed(proxy, odd):
    def slow(head, body, conn):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n")
        for piece in (b"ab", b"cd", b"ef"):
            time.sleep(0.4)
            conn.sendall(piece)
    odd.route("/slow", slow)
    code, body = curl(proxy, f"http://127.0.0.1:{odd.port}/slow")
    assert code == 200 and body == b"abcdef"


def test_gzip_decoded_for_client_without_encoding(proxy, odd):
    import gzip
    page = b"<p>compressed</p>" * 200
    odd.route("/gz", lambda h, b, c: c.sendall(
        b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n"
        b"Content-Length: %d\r\n\r\n" % len(gzip.compress(page)) + gzip.compress(page)))
    code, body = curl(proxy, f"http://127.0.0.1:{odd.port}/gz")
    assert code == 200 and body == page


def test_retry_only_on_idle_closed_connection(proxy, odd):
    """A kept server connection that closed is replaced once; a POST is never sent twice."""
    odd.route("/keep", lambda h, b, c: c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nk"))
    odd.route("/drop", lambda h, b, c: "close")
    s = connect(proxy)
    base = f"http://127.0.0.1:{odd.port}"
    s.sendall(f"GET {base}/keep HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    _, body, rest = read_response(s)
    assert body == b"k"
    before = len(odd.requests)
    s.sendall(f"POST {base}/drop HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc".encode())
    (status, _), _, _ = read_response(s, rest)
    assert status == 502
    assert len(odd.requests) - before == 1


def test_server_unreachable_and_timeout(proxy):
    dead = socket.socket()
    dead.bind(("127.0.0.1", 0))
    port = dead.getsockname()[1]
    dead.close()
    code, body = curl(proxy, f"http://127.0.0.1:{port}/")
    assert code == 503 and f"Connection to 127.0.0.1:{port} failed".encode() in body


@pytest.mark.parametrize("request_bytes,status", [
    (b"GET http://127.0.0.1:1/" + b"a" * 9000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", 414),
    (b"GET http://127.0.0.1:1/ HTTP/1.1\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n", 431),
    (b"POST http://127.0.0.1:1/ HTTP/1.1\r\nContent-Length: 3\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n", 400),
    (b"GET http://127.0.0.1:1/a\rb HTTP/1.1\r\n\r\n", 400),
    (b"GET http://127.0.0.1%0d%0aX:1/ HTTP/1.1\r\n\r\n", 400),
    (b"GET / HTTP/1.1\r\n\r\n", 400),
    (b"GET gopher://127.0.0.1/ HTTP/1.1\r\n\r\n", 501),
    (b"CONNECT 127.0.0.1:25 HTTP/1.1\r\n\r\n", 403),
])
def test_bad_requests_refused(proxy, request_bytes, status):
    s = connect(proxy)
    s.sendall(request_bytes)
    (got, headers), body, _ = read_response(s)
    assert got == status
    assert headers["connection"] == "close"
    assert closed(s)


def test_invalid_chunk_size_in_request(proxy, odd):
    odd.route("/echo", echo_digest)
    s = connect(proxy)
    s.sendall(f"POST http://127.0.0.1:{odd.port}/echo HTTP/1.1\r\nHost: x\r\n"
              f"Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n".encode())
    assert closed(s)


def test_slow_client_does_not_block_others(proxy, nginx):
    slow = connect(proxy)
    for byte in b"GET http://127.0.0.1:1/ H":
        slow.send(bytes([byte]))
        if byte == ord("/"):
            break
        time.sleep(0.05)
    code, body = curl(proxy, f"http://127.0.0.1:{nginx.port}/1k.bin")
    assert code == 200 and body == FILES["1k.bin"]
    slow.close()


def test_interface_host_answered_by_proxy(proxy):
    # The proxy answers itself, never forwards: without the interface right only the client's
    # own statistics are shown.
    code, body = curl(proxy, "http://FILTRELLA.CFG/")
    assert code == 403 and b"filtrella" in body
    code, body = curl(proxy, "http://FILTRELLA.CFG/userstats")
    assert code == 200 and b"User Statistics" in body


def test_self_loop_refused(proxy):
    code, _ = curl(proxy, f"http://127.0.0.1:{proxy.port}/")
    assert code == 405


@pytest.fixture
def echo_443():
    """A TCP echo server on port 443 of a private loopback address (needs root)."""
    address = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(2, 254)}"
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        server.bind((address, 443))
    except PermissionError:
        pytest.skip("binding port 443 needs root")
    server.listen(8)

    def serve():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            def echo(c=conn):
                with c:
                    while data := c.recv(65536):
                        c.sendall(data)
            threading.Thread(target=echo, daemon=True).start()
    threading.Thread(target=serve, daemon=True).start()
    yield address
    server.close()


def test_connect_tunnel(proxy, echo_443):
    s = connect(proxy)
    # Bytes sent right behind the CONNECT header go through the tunnel too.
    s.sendall(f"CONNECT {echo_443}:443 HTTP/1.1\r\nHost: x\r\n\r\nearly".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
    head, rest = data.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200")
    payload = random.randbytes(200_000)
    s.sendall(payload)
    want = b"early" + payload
    while len(rest) < len(want):
        rest += s.recv(65536)
    assert rest == want
    s.close()


def test_connect_failure_is_not_success(proxy):
    address = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(2, 254)}"
    s = connect(proxy)
    s.sendall(f"CONNECT {address}:443 HTTP/1.1\r\n\r\n".encode())
    (status, _), _, _ = read_response(s)
    assert status == 503


def test_bodyless_answers_and_credentials(proxy, odd):
    """204, 304 and HEAD carry no body and keep the connection; the proxy's credentials stay."""
    odd.route("/204", lambda h, b, c: c.sendall(b"HTTP/1.1 204 No Content\r\n\r\n"))
    odd.route("/304", lambda h, b, c: c.sendall(
        b"HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n"))
    odd.route("/head", lambda h, b, c: c.sendall(
        b"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n"))
    s = connect(proxy)
    base = f"http://127.0.0.1:{odd.port}"
    rest = b""
    for method, path, status in [("GET", "/204", 204), ("GET", "/304", 304),
                                 ("HEAD", "/head", 200), ("GET", "/204", 204)]:
        s.sendall(f"{method} {base}{path} HTTP/1.1\r\nHost: x\r\n"
                  f"Proxy-Authorization: Basic c2VjcmV0OnNlY3JldA==\r\n\r\n".encode())
        (got, headers), body, rest = read_response(s, rest, head_only=method == "HEAD")
        assert got == status and body == b"" and rest == b""
    assert all(b"proxy-authorization" not in head.lower() for head, _ in odd.requests)
    assert b"c2VjcmV0" not in proxy.log.read_bytes()



def answer_with(status, body, extra=b""):
    def handler(head, _body, conn):
        conn.sendall(b"HTTP/1.1 %d Whatever\r\nContent-Type: text/plain\r\n" % status + extra +
                     b"Content-Length: %d\r\n\r\n" % len(body) + body)
    return handler


def test_status_template_replaces_the_answer(proxies, odd, workdir):
    page = workdir / "missing.html"
    page.write_text("<p>our own not-found page</p>")
    template = ("<templates><template><enabled>true</enabled><name>404</name>"
                f"<file>{page}</file><mimetype>text/html</mimetype><code>404</code>"
                "<parse>false</parse></template>")
    p = proxies.start(replacements=[("<templates>", template),
                                    ("<caching>false</caching>", "<caching>true</caching>")])
    kept = b"Cache-Control: max-age=600\r\n"
    odd.route("/gone", answer_with(404, b"the origin's own page", kept))
    odd.route("/other", answer_with(410, b"gone for good", kept))
    for _ in range(2):
        s = connect(p)
        s.sendall(f"GET http://127.0.0.1:{odd.port}/gone HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        (status, headers), body, _ = read_response(s)
        assert status == 404 and body == b"<p>our own not-found page</p>"
        assert headers["content-type"] == "text/html"
    # The origin was asked each time: an answer a template replaced is never kept.
    assert len(odd.requests) == 2
    # A status without a template of its name passes as the origin gave it.
    s = connect(p)
    s.sendall(f"GET http://127.0.0.1:{odd.port}/other HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    (status, _), body, _ = read_response(s)
    assert status == 410 and body == b"gone for good"
