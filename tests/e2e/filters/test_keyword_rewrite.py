"""Keyword filter and rewriting end to end, against nginx with gzip on and an origin sending
chunked gzip bodies with NUL bytes."""
import gzip
import subprocess
import zlib

import pytest

from filterfix import KEYWORD, PAGES, ask, entry, keywords, nginx, rewrites, start  # noqa: F401
from proxyfix import curl, odd, proxies  # noqa: F401


@pytest.mark.parametrize("compressed", [False, True])
def test_keyword_scores_block_above_the_threshold(proxies, nginx, compressed):
    p = start(proxies, keywords(10, entry("keyword", keyword=KEYWORD.decode(), score=10),
                                entry("keyword", keyword="minor", score=5)))
    args = ["--compressed"] if compressed else []
    base = f"http://127.0.0.1:{nginx.port}"
    for name in ["kw.html", "nul.html"]:
        code, body = curl(p, f"{base}/{name}", *args)
        assert code == 403, name
        assert KEYWORD not in body
    for name in ["minor.html", "index.html", "1k.bin"]:
        code, body = curl(p, f"{base}/{name}", *args)
        assert code == 200 and body == PAGES[name], name
    assert "blocked: [IP: 127.0.0.1] score:10 threshold:10" in p.log_text()


def test_rewrite_changes_a_body_and_a_header(proxies, nginx):
    p = start(proxies, rewrites(
        entry("rewrite", pattern="hello", replacement="goodbye", apply_to="responsebody",
              mimetype="text/html"),
        entry("rewrite", pattern="^Server:[^\\r\\n]*", replacement="Server: rewritten",
              apply_to="responseheader")))
    base = f"http://127.0.0.1:{nginx.port}"
    expected = PAGES["index.html"].replace(b"hello", b"goodbye")
    # Coded by nginx for a client that takes gzip: decoded, rewritten and coded again.
    r = subprocess.run(["curl", "-sS", "-D", "-", "-o", "/dev/null", "-x", p.url(),
                        "-H", "Accept-Encoding: gzip", f"{base}/index.html"],
                       capture_output=True, timeout=20)
    assert b"Server: rewritten" in r.stdout
    assert b"Content-Encoding: gzip" in r.stdout
    code, body = curl(p, f"{base}/index.html", "--compressed")
    assert code == 200 and body == expected
    code, body = curl(p, f"{base}/index.html")
    assert code == 200 and body == expected
    # Other types are neither buffered nor changed.
    code, body = curl(p, f"{base}/1k.bin")
    assert code == 200 and body == PAGES["1k.bin"]


def chunked_gzip(text):
    coded = gzip.compress(text)
    half = len(coded) // 2

    def handler(head, body, conn):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n" +
                     b"%x\r\n" % half + coded[:half] + b"\r\n" +
                     b"%x\r\n" % (len(coded) - half) + coded[half:] + b"\r\n0\r\n\r\n")
    return handler


def test_odd_bodies_chunked_gzip_with_nul_bytes(proxies, odd):
    odd.route("/kw", chunked_gzip(b"\0" * 100 + KEYWORD + b"\0"))
    odd.route("/clean", chunked_gzip(b"\0clean\0 text here"))
    p = start(proxies, keywords(5, entry("keyword", keyword=KEYWORD.decode(), score=5)),
              rewrites(entry("rewrite", pattern="clean", replacement="CLEAN",
                             apply_to="responsebody")))
    base = f"http://127.0.0.1:{odd.port}"
    code, _ = curl(p, f"{base}/kw", "--compressed")
    assert code == 403
    code, body = curl(p, f"{base}/clean", "--compressed")
    assert code == 200 and body == b"\0CLEAN\0 text here"
    # A client that does not take gzip gets the decoded, rewritten body.
    head, body = ask(p, f"GET {base}/clean HTTP/1.1\r\nHost: x\r\n\r\n")
    assert head[0] == 200 and "content-encoding" not in head[1]
    assert body == b"\0CLEAN\0 text here"
    # One that takes deflate only gets no gzip.
    head, body = ask(p, f"GET {base}/clean HTTP/1.1\r\nHost: x\r\nAccept-Encoding: deflate\r\n\r\n")
    assert head[1].get("content-encoding") != "gzip"
    if head[1].get("content-encoding") == "deflate":
        body = zlib.decompress(body)
    assert body == b"\0CLEAN\0 text here"


def test_servers_are_offered_only_codings_the_filters_can_read(proxies, odd):
    odd.route("/kw", chunked_gzip(b"<p>" + KEYWORD + b"</p>"))
    p = start(proxies, keywords(5, entry("keyword", keyword=KEYWORD.decode(), score=5)))
    head, _ = ask(p, f"GET http://127.0.0.1:{odd.port}/kw HTTP/1.1\r\nHost: x\r\n"
                     "Accept-Encoding: br, gzip;q=0.8, zstd\r\n\r\n")
    assert head[0] == 403
    sent = odd.requests[-1][0].decode().lower()
    assert "accept-encoding: gzip;q=0.8\r\n" in sent + "\r\n"
    assert "br" not in sent.split("accept-encoding:")[1].split("\r\n")[0]
