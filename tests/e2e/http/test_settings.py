"""The general settings of the configuration change what the proxy sends on."""
import gzip
import random
import re

import pytest

from proxyfix import Proxy, connect, read_response  # noqa: F401
from peers import OddOrigin


def echo_headers(head, body, conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(head), head))


def test_via_and_x_forwarded_for_follow_the_configuration(workdir):
    origin = OddOrigin().route("/h", echo_headers).start()
    default = Proxy(workdir).start()
    changed = Proxy(workdir)
    try:
        s = connect(default)
        s.sendall(f"GET http://127.0.0.1:{origin.port}/h HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        (status, _), seen, _ = read_response(s)
        assert status == 200
        assert b"\r\nVia: " in seen and b"X-Forwarded-For" not in seen
    finally:
        default.stop()
    changed.replacements = [("<xforwardedfor>false</xforwardedfor>",
                             "<xforwardedfor>true</xforwardedfor>"),
                            ("<via>true</via>", "<via>false</via>")]
    changed.start()
    try:
        s = connect(changed)
        s.sendall(f"GET http://127.0.0.1:{origin.port}/h HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        (status, _), seen, _ = read_response(s)
        assert status == 200
        assert b"\r\nX-Forwarded-For: 127.0.0.1" in seen and b"\r\nVia: " not in seen
    finally:
        changed.stop()
        origin.stop()


def test_connect_ports_follow_the_configuration(workdir):
    echo = OddOrigin().start()  # any listener: the CONNECT must be refused before it is used
    proxy = Proxy(workdir).start()
    try:
        s = connect(proxy)
        s.sendall(f"CONNECT 127.0.0.1:{echo.port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        (status, _), _, _ = read_response(s, head_only=True)
        assert status != 200
    finally:
        proxy.stop()
    proxy = Proxy(workdir)
    proxy.replacements = [("<cportrange>443</cportrange>",
                           f"<cportrange>443,{echo.port}</cportrange>")]
    proxy.start()
    try:
        s = connect(proxy)
        s.sendall(f"CONNECT 127.0.0.1:{echo.port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        (status, _), _, _ = read_response(s, head_only=True)
        assert status == 200
    finally:
        proxy.stop()
        echo.stop()


def test_connect_ports_fail_closed_without_a_general_entry(workdir):
    """No general entry applies to the client: no CONNECT port is allowed, none is open."""
    import re
    echo = OddOrigin().start()
    proxy = Proxy(workdir)
    proxy.config_edit = lambda text: re.sub(r"(<general>.*?)<entry>.*?</entry>", r"\1", text,
                                            count=1, flags=re.S)
    proxy.start()
    try:
        for port in (443, echo.port):
            s = connect(proxy)
            s.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            (status, _), _, _ = read_response(s, head_only=True)
            assert status == 403, port
            s.close()
    finally:
        proxy.stop()
        echo.stop()


def test_outgoing_address_follows_the_network_settings(workdir):
    import socket
    import threading
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    seen = {}

    def serve():
        conn, peer = listener.accept()
        seen["peer"] = peer[0]
        conn.recv(65536)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        conn.close()

    threading.Thread(target=serve, daemon=True).start()
    proxy = Proxy(workdir)
    proxy.replacements = [("</network>", "<interface><enabled>true</enabled><comment/>"
                           "<ldap_profiles/><profiles/><address>127.0.0.2</address>"
                           "</interface></network>")]
    proxy.start()
    try:
        s = connect(proxy)
        s.sendall(f"GET http://127.0.0.1:{listener.getsockname()[1]}/ HTTP/1.1\r\n"
                  "Host: x\r\n\r\n".encode())
        (status, _), _, _ = read_response(s)
        assert status == 200
        assert seen["peer"] == "127.0.0.2"
    finally:
        proxy.stop()
        listener.close()


def typed(mime, body=b"<p>a body well worth compressing</p>\n" * 40):
    def handler(head, _body, conn):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: " + mime + b"\r\nContent-Length: " +
                     str(len(body)).encode() + b"\r\n\r\n" + body)
    return handler


TYPES = [b"text/html; charset=utf-8", b"application/json", b"image/svg+xml", b"image/png",
         b"application/vnd.openxmlformats-officedocument.wordprocessingml.document"]


def coded_types(workdir, pattern):
    """The types a proxy that compresses towards clients, with pattern as its compressible
    types (None: the shipped one), answers a client that takes gzip in gzip."""
    origin = OddOrigin()
    for n, mime in enumerate(TYPES):
        origin.route(f"/{n}", typed(mime))
    origin.start()
    proxy = Proxy(workdir)
    proxy.replacements = [("<compressout>false</compressout>", "<compressout>true</compressout>")]
    if pattern is not None:
        proxy.config_edit = lambda text: re.sub("<encodemime>[^<]*</encodemime>",
                                                f"<encodemime>{pattern}</encodemime>", text)
    proxy.start()
    coded = []
    try:
        for n, mime in enumerate(TYPES):
            s = connect(proxy)
            s.sendall(f"GET http://127.0.0.1:{origin.port}/{n} HTTP/1.1\r\nHost: x\r\n"
                      "Accept-Encoding: gzip\r\n\r\n".encode())
            (status, headers), body, _ = read_response(s)
            assert status == 200
            if headers.get("content-encoding") == "gzip":
                body = gzip.decompress(body)
                coded.append(mime.split(b";")[0].decode())
            assert body == b"<p>a body well worth compressing</p>\n" * 40
    finally:
        proxy.stop()
        origin.stop()
    return coded


@pytest.mark.parametrize("pattern,coded", [
    # The shipped pattern: text and the structured text types, not images or office files.
    (None, ["text/html", "application/json", "image/svg+xml"]),
    ("^image/", ["image/svg+xml", "image/png"]),
    ("", []),
])
def test_compressed_types_are_the_administrators(workdir, pattern, coded):
    assert coded_types(workdir, pattern) == coded


PAGE = b"<p>asked for in gzip</p>\n" * 50


def gzip_when_asked(head, _body, conn):
    asked = "gzip" in (accept_encoding_seen(head) or "")
    body = gzip.compress(PAGE) if asked else PAGE
    coding = b"Content-Encoding: gzip\r\n" if asked else b""
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nVary: Accept-Encoding\r\n" +
                 coding + b"Content-Length: %d\r\n\r\n" % len(body) + body)


def accept_encoding_seen(request_head):
    for line in request_head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"accept-encoding":
            return value.strip().decode()
    return None


@pytest.mark.parametrize("compressin,sent,asked,coded", [
    # A client that takes no coding has the server asked all the same, and gets the body plain.
    ("true", None, "gzip, deflate", False),
    ("true", "br", "gzip, deflate", False),
    # One that takes gzip asks for itself.
    ("true", "gzip", "gzip", True),
    # Without the setting the proxy asks for nothing of its own.
    ("false", None, None, False),
    ("false", "gzip", "gzip", True),
])
def test_compression_from_servers_follows_the_configuration(workdir, compressin, sent, asked,
                                                            coded):
    origin = OddOrigin().route("/page", gzip_when_asked).start()
    proxy = Proxy(workdir)
    proxy.replacements = [("<compressin>false</compressin>",
                           f"<compressin>{compressin}</compressin>")]
    proxy.start()
    try:
        s = connect(proxy)
        extra = f"Accept-Encoding: {sent}\r\n" if sent else ""
        s.sendall(f"GET http://127.0.0.1:{origin.port}/page HTTP/1.1\r\nHost: x\r\n{extra}\r\n"
                  .encode())
        (status, headers), body, _ = read_response(s)
        assert status == 200
        assert accept_encoding_seen(origin.requests[-1][0]) == asked
        assert (headers.get("content-encoding") == "gzip") == coded
        assert (gzip.decompress(body) if coded else body) == PAGE
        assert int(headers["content-length"]) == len(body)
    finally:
        proxy.stop()
        origin.stop()


BIG = random.Random(7).randbytes(3 * 1024 * 1024)  # more than the shipped 2M buffer, coded too


def big_gzip(chunked):
    coded = gzip.compress(BIG)

    def handler(head, _body, conn):
        if chunked:
            pieces = [coded[i:i + 65536] for i in range(0, len(coded), 65536)]
            framed = b"".join(b"%x\r\n" % len(p) + p + b"\r\n" for p in pieces) + b"0\r\n\r\n"
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         b"Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + framed)
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         b"Content-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(coded) +
                         coded)
    return handler


@pytest.mark.parametrize("chunked", [False, True], ids=["sized", "chunked"])
def test_answer_asked_in_gzip_too_large_to_hold_is_decoded_as_it_streams(workdir, chunked):
    origin = OddOrigin().route("/big", big_gzip(chunked)).start()
    proxy = Proxy(workdir)
    proxy.replacements = [("<compressin>false</compressin>", "<compressin>true</compressin>")]
    proxy.start()
    try:
        for version in ["1.1", "1.0"]:
            s = connect(proxy)
            s.sendall(f"GET http://127.0.0.1:{origin.port}/big HTTP/{version}\r\nHost: x\r\n"
                      "Accept-Encoding: identity\r\n\r\n".encode())
            (status, headers), body, _ = read_response(s)
            assert status == 200 and "content-encoding" not in headers, version
            assert body == BIG, version
            assert accept_encoding_seen(origin.requests[-1][0]) == "gzip, deflate"
    finally:
        proxy.stop()
        origin.stop()
