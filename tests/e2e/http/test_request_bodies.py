"""Request bodies held whole where a step needs them: a request-body rewrite changes a POST (with a
length or chunked) and fixes its length; a parent that asks for a login gets the body again with
the credentials; a body over the upload buffer streams as before, and a parent that asks for a
login for one is answered with an error page at once."""
import base64
import re
import socket
import time

from peers import OddOrigin
from proxyfix import proxies, read_response  # noqa: F401

SMALL_BUFFER = [("<maxubuffer>1M</maxubuffer>", "<maxubuffer>1K</maxubuffer>")]


def echo(head, body, conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))


def post(proxy, url, body, chunked=False):
    """Sends a POST through the proxy: (status, body, seconds taken)."""
    s = socket.create_connection(("127.0.0.1", proxy.port), timeout=20)
    if chunked:
        framing, data = b"Transfer-Encoding: chunked", b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
    else:
        framing, data = b"Content-Length: %d" % len(body), body
    started = time.monotonic()
    s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\n%s\r\nConnection: close\r\n\r\n%s"
              % (url.encode(), framing, data))
    head, answer, _ = read_response(s)
    s.close()
    return (head[0] if head else 0), answer, time.monotonic() - started


def with_rewrite(text):
    rewrite = ("<rewrite><enabled>true</enabled><rewrite><enabled>true</enabled>"
               "<pattern>REQSECRET</pattern><replacement>[removed]</replacement>"
               "<apply_to>requestbody</apply_to></rewrite></rewrite>")
    return text.replace("</filtrella>", rewrite + "</filtrella>")


def test_request_body_rewrite_changes_a_post(proxies):
    origin = OddOrigin().route("/echo", echo).start()
    try:
        proxy = proxies.start(SMALL_BUFFER, config_edit=with_rewrite)
        url = f"http://127.0.0.1:{origin.port}/echo"
        for chunked in (False, True):
            code, answer, _ = post(proxy, url, b"a REQSECRET value", chunked)
            assert (code, answer) == (200, b"a [removed] value"), chunked
            head = origin.requests[-1][0].lower()
            # The origin got the changed body with its own length, not chunked.
            assert b"content-length: 17" in head and b"transfer-encoding" not in head
        # A body over the upload buffer streams past the rewrite unchanged.
        big = b"REQSECRET " * 300
        code, answer, _ = post(proxy, url, big)
        assert (code, answer) == (200, big)
        # A chunked one over it cannot stream any more once read: it is refused.
        code, _, _ = post(proxy, url, big, chunked=True)
        assert code == 413
    finally:
        origin.stop()


def login_parent():
    """A parent that answers 407 Basic until it gets alice's credentials, then echoes the body."""
    expected = b"basic " + base64.b64encode(b"alice:secret").lower()

    def handler(head, body, conn):
        if b"proxy-authorization: " + expected in head.lower():
            echo(head, body, conn)
        else:
            conn.sendall(b'HTTP/1.1 407 Proxy Authentication Required\r\n'
                         b'Proxy-Authenticate: Basic realm="parent"\r\nContent-Length: 0\r\n\r\n')
    return OddOrigin().route("/post", handler).start()


def through(parent):
    rule = (f"<rule><enabled>true</enabled><proxy_host>127.0.0.1</proxy_host>"
            f"<proxy_port>{parent.port}</proxy_port><proxy_user>alice</proxy_user>"
            f"<proxy_password>secret</proxy_password><proxy_domain></proxy_domain>"
            f"<forward_type>http</forward_type><protocols>http</protocols></rule>")
    return lambda text: re.sub(r"<forward>.*</forward>",
                               f"<forward><forwarding>true</forwarding>{rule}</forward>",
                               text, flags=re.S)


def test_post_through_a_parent_that_asks_for_a_login(proxies):
    parent = login_parent()
    try:
        proxy = proxies.start(SMALL_BUFFER, config_edit=through(parent))
        url = "http://origin.test/post"
        for chunked in (False, True):
            code, answer, _ = post(proxy, url, b"field=value", chunked)
            assert (code, answer) == (200, b"field=value"), chunked
        # The retry carried the body: the parent read it with both requests.
        assert [body for _, body in parent.requests[-2:]] == [b"field=value"] * 2
        # A body over the upload buffer went out as it arrived and cannot be sent again.
        code, answer, taken = post(proxy, url, b"x" * 4096)
        assert code == 413 and b"1024" in answer and taken < 5
        assert "cannot be sent again to parent proxy 127.0.0.1" in proxy.log_text()
    finally:
        parent.stop()
