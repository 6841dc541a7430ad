"""URL commands: labels in front of the host show diagnostic pages in place of the page, follow
the user through the Referer and redirects, and are ignored for clients without the right."""
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from peers import OddOrigin  # noqa: E402
from proxyfix import curl, proxies  # noqa: E402,F401

RIGHTS = "<access_flags>proxy,transparent,hostheader,connect</access_flags>"
COMMAND_RIGHTS = "<access_flags>proxy,transparent,hostheader,connect,urlcommands</access_flags>"

PAGE = (b"<html><head><title>t</title></head><body><p>hello</p>"
        b"<script>alert(1)</script></body></html>")


def answer(body, extra=b""):
    def handler(head, _body, conn):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                     str(len(body)).encode() + b"\r\n" + extra + b"\r\n" + body)
    return handler


def redirect(location):
    def handler(head, _body, conn):
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: " + location +
                     b"\r\nContent-Length: 0\r\n\r\n")
    return handler


@pytest.fixture
def origin():
    o = OddOrigin().route("/page", answer(PAGE)).route("/next", answer(b"next")) \
        .route("/form", answer(b"posted")).route("/moved", redirect(b"/next")) \
        .route("/many", answer(b"<a>" * 300000)).start()
    yield o
    o.stop()


def response_head(proxy, url, *args):
    """The response head curl received through the proxy (redirects not followed)."""
    r = subprocess.run(["curl", "-sS", "-x", proxy.url(), "-g", "-o", "/dev/null", "-D", "-", *args,
                        url], capture_output=True, timeout=20)
    return r.stdout


def header_of(head, name):
    for line in head.split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name:
            return value.strip().decode()
    return None


def test_headers_page_while_the_origin_sees_the_plain_host(proxies, origin):
    proxy = proxies.start([(RIGHTS, COMMAND_RIGHTS)])
    code, body = curl(proxy, f"http://xx--headers.127.0.0.1:{origin.port}/page",
                      "-H", "Proxy-Authorization: Basic c2VjcmV0OnNlY3JldA==")
    assert code == 200
    assert b"HTTP headers to/from 127.0.0.1/page" in body
    assert b"Client header" in body and b"Server header" in body
    assert b"c2VjcmV0OnNlY3JldA==" not in body  # credentials are not shown back
    head, _ = origin.requests[-1]
    assert header_of(head, b"host") == f"127.0.0.1:{origin.port}"
    assert b"xx--" not in head


def test_without_the_right_the_page_comes_back_unchanged(proxies, origin):
    proxy = proxies.start()
    code, body = curl(proxy, f"http://xx--headers.127.0.0.1:{origin.port}/page",
                      "-H", f"Referer: http://xx--raw.127.0.0.1:{origin.port}/page")
    assert (code, body) == (200, PAGE)
    head, _ = origin.requests[-1]
    assert b"xx--" not in head


def test_referer_commands_redirect_a_get_and_a_post_adopts_them(proxies, origin):
    proxy = proxies.start([(RIGHTS, COMMAND_RIGHTS)])
    # Brackets cannot be typed into a host name, but a Referer may carry them.
    referer = f"http://xx--headers.xx--bypass[fk].127.0.0.1:{origin.port}/page?a=1%202"
    head = response_head(proxy, f"http://127.0.0.1:{origin.port}/next", "-H",
                         f"Referer: {referer}")
    assert head.startswith(b"HTTP/1.1 302")
    location = f"Location: http://xx--headers.xx--bypass[fk].127.0.0.1:{origin.port}/next"
    assert location.encode() in head
    assert not origin.requests

    code, body = curl(proxy, f"http://127.0.0.1:{origin.port}/form", "-d", "x=1",
                      "-H", f"Referer: {referer}")
    assert code == 200 and b"HTTP headers to/from" in body
    head, posted = origin.requests[-1]
    assert posted == b"x=1"
    # The server sees the Referer as the page's own URL.
    assert header_of(head, b"referer") == f"http://127.0.0.1:{origin.port}/page?a=1%202"


def test_a_redirect_keeps_the_commands_and_raw_and_htmltree_pages(proxies, origin):
    proxy = proxies.start([(RIGHTS, COMMAND_RIGHTS)])
    head = response_head(proxy, f"http://xx--raw.xx--fresh.127.0.0.1:{origin.port}/moved")
    assert (f"Location: http://xx--raw.xx--fresh.127.0.0.1:{origin.port}/next"
            .encode()) in head
    code, body = curl(proxy, f"http://xx--raw.127.0.0.1:{origin.port}/page")
    assert code == 200 and b"Raw contents of 127.0.0.1/page" in body
    assert b"&lt;script&gt;alert(1)&lt;/script&gt;" in body and b"<script>" not in body
    code, body = curl(proxy, f"http://xx--htmltree.127.0.0.1:{origin.port}/page")
    assert code == 200 and b"HTML tree for 127.0.0.1/page" in body
    assert b"&lt;p&gt;" in body and b"<script>" not in body
    # A page of more tags than the tree holds: the tree stops and the page says so.
    code, body = curl(proxy, f"http://xx--htmltree.127.0.0.1:{origin.port}/many")
    assert code == 200 and b"The tree stops at 250000 nodes" in body
    assert body.count(b"\n&lt;a&gt;&lt;a&gt;") == 1  # the rest, kept as written
    code, body = curl(proxy, f"http://xx--limits.127.0.0.1:{origin.port}/page")
    assert code == 200 and b"Download limit" in body


def cached(body, extra=b""):
    return answer(body, b"Cache-Control: max-age=600\r\nLast-Modified: Sat, 12 Dec 2026 10:00:00 GMT\r\n" +
                  extra)


def test_cache_page_shows_the_stored_object_or_nothing_found(proxies):
    o = OddOrigin().route("/stored", cached(b"kept")).start()
    try:
        proxy = proxies.start([(RIGHTS, COMMAND_RIGHTS),
                               ("<caching>false</caching>", "<caching>true</caching>")])
        url = f"127.0.0.1:{o.port}/stored"
        assert curl(proxy, f"http://{url}") == (200, b"kept")
        code, body = curl(proxy, f"http://xx--cache.{url}")
        assert code == 200
        assert f"Cache information for http://127.0.0.1:{o.port}/stored".encode() in body
        assert b"Cache-Control: max-age=600" in body  # the stored header
        assert b"Sat, 12 Dec 2026 10:00:00 GMT" in body  # its Last-Modified as a time row
        assert len(o.requests) == 1  # the page touched no origin
        code, body = curl(proxy, f"http://xx--cache.127.0.0.1:{o.port}/never")
        assert code == 200 and b"Nothing found" in body
    finally:
        o.stop()


def test_cache_page_only_for_a_url_the_url_filter_lets_through(proxies):
    o = OddOrigin().route("/stored", cached(b"kept")).route("/secret/stored", cached(b"hush")) \
        .start()
    try:
        block = ("<url-filtering><enabled>true</enabled><order>false</order><template></template>"
                 "<block><enabled>true</enabled><comment>secret</comment><path>^/secret/</path>"
                 "</block></url-filtering>")
        proxy = proxies.start([(RIGHTS, COMMAND_RIGHTS),
                               ("<caching>false</caching>", "<caching>true</caching>")],
                              config_edit=lambda t: t.replace("</filtrella>", block + "</filtrella>"))
        code, body = curl(proxy, f"http://xx--cache.127.0.0.1:{o.port}/secret/stored")
        assert code == 403 and b"Cache information" not in body
        code, body = curl(proxy, f"http://xx--cache.127.0.0.1:{o.port}/stored")
        assert code == 200 and b"Cache information" in body
        assert o.requests == []
    finally:
        o.stop()


def test_cache_page_hides_the_request_values_a_variant_was_kept_for(proxies):
    o = OddOrigin().route("/keyed", cached(b"kept", b"Vary: X-Api-Key\r\n")).start()
    try:
        proxy = proxies.start([(RIGHTS, COMMAND_RIGHTS),
                               ("<caching>false</caching>", "<caching>true</caching>")])
        url = f"127.0.0.1:{o.port}/keyed"
        assert curl(proxy, f"http://{url}", "-H", "X-Api-Key: k-7f3a9c-one-clients") == \
            (200, b"kept")
        # Another client looks at the stored object: the header the variant was kept for is
        # named, its value is not.
        code, body = curl(proxy, f"http://xx--cache.{url}")
        assert code == 200 and b"Cache-Control: max-age=600" in body
        assert b"X-Api-Key" in body and b"k-7f3a9c" not in body
    finally:
        o.stop()


@pytest.fixture
def squid_parent(workdir):
    from peers import Squid
    s = Squid(workdir)
    try:
        s.start()
    except RuntimeError:
        pytest.skip("squid did not start")
    yield s
    s.stop()


def through(host, port):
    rule = (f"<rule><enabled>true</enabled><proxy_host>{host}</proxy_host>"
            f"<proxy_port>{port}</proxy_port><forward_type>http</forward_type>"
            f"<protocols>http</protocols></rule>")
    return ("<forwarding>false</forwarding>", f"<forwarding>true</forwarding>{rule}")


def test_proxytest_shows_what_the_parent_passes_on(proxies, origin, squid_parent):
    proxy = proxies.start([(RIGHTS, COMMAND_RIGHTS), through("127.0.0.1", squid_parent.port)])
    code, body = curl(proxy, f"http://xx--proxytest.127.0.0.1:{origin.port}/page",
                      "-H", "X-Probe: seen", "-H", "Authorization: Basic c2VjcmV0OnNlY3JldA==")
    assert code == 200
    assert f"Proxy test for 127.0.0.1/page".encode() in body
    assert b"Headers received from 127.0.0.1:" in body
    assert b"X-Probe: seen" in body and b"Via:" in body  # squid adds its Via
    assert b"c2VjcmV0OnNlY3JldA==" not in body
    assert not origin.requests  # the test goes to this proxy, never to the origin


def test_proxytest_without_a_parent_or_when_nobody_connects_back(proxies, origin):
    proxy = proxies.start([(RIGHTS, COMMAND_RIGHTS)])
    code, body = curl(proxy, f"http://xx--proxytest.127.0.0.1:{origin.port}/page")
    assert code == 200 and b"Not forwarding through HTTP proxy" in body

    # A parent that takes the request and answers itself, never connecting back.
    silent = OddOrigin().route("/", answer(b"mine")).start()
    try:
        proxy = proxies.start([(RIGHTS, COMMAND_RIGHTS), through("127.0.0.1", silent.port),
                               ("<ctimeout>30</ctimeout>", "<ctimeout>1</ctimeout>")])
        code, body = curl(proxy, f"http://xx--proxytest.127.0.0.1:{origin.port}/page")
        assert code == 200
        assert f"127.0.0.1:{silent.port} failed to connect back".encode() in body
    finally:
        silent.stop()
