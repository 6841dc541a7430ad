"""A client's request body runs against one time limit that its bytes push back: a trickle that
keeps within every per-read time-out is cut off and answered 408, a steady upload is not."""
import threading
import time

import pytest

from conftest import wait_for
from proxyfix import connect, nginx, proxies, read_response  # noqa: F401

# Reads may wait 3 seconds each; a whole body 3 seconds, a second more for every 1024 bytes.
LIMITS = [("<timeout>120</timeout>", "<timeout>3</timeout>"),
          ("<response_timeout>3600</response_timeout>", "<response_timeout>3</response_timeout>")]


def upload(sock, pieces, every):
    """Sends the pieces one by one, every seconds apart, until the proxy stops taking them."""
    def run():
        for piece in pieces:
            time.sleep(every)
            try:
                sock.sendall(piece)
            except OSError:
                return
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


TRICKLES = [
    ("sized", b"Content-Length: 100\r\n", b"x"),
    # Large enough to be spliced straight to the server.
    ("sized-spliced", b"Content-Length: 10000000\r\n", b"x"),
    ("chunked", b"Transfer-Encoding: chunked\r\n", b"1\r\nx\r\n"),
    # Held whole for a request-body rewrite before anything goes to the server.
    ("sized-held", b"Content-Length: 100\r\n", b"x"),
    ("chunked-held", b"Transfer-Encoding: chunked\r\n", b"1\r\nx\r\n"),
]
REWRITE = ("<rewrite><enabled>true</enabled><rewrite><enabled>true</enabled><pattern>x</pattern>"
           "<replacement>y</replacement><apply_to>requestbody</apply_to></rewrite></rewrite>")


@pytest.mark.parametrize("name,framing,piece", TRICKLES, ids=[t[0] for t in TRICKLES])
def test_trickling_upload_is_cut_off(proxies, nginx, name, framing, piece):
    held = name.endswith("-held")
    proxy = proxies.start(LIMITS, config_edit=(lambda c: c.replace(
        "</filtrella>", REWRITE + "</filtrella>")) if held else None)
    s = connect(proxy, timeout=15)
    s.sendall(b"POST http://127.0.0.1:%d/upload HTTP/1.1\r\nHost: x\r\n%s\r\n"
              % (nginx.port, framing))
    started = time.monotonic()
    upload(s, [piece] * 40, every=0.5)
    head, _, _ = read_response(s)
    elapsed = time.monotonic() - started
    s.close()
    assert head is not None and head[0] == 408, (head, elapsed)
    assert 2.5 < elapsed < 8, elapsed
    assert wait_for(lambda: "did not finish its request body within the time limit"
                    in proxy.log_text(), 5)


def test_upload_that_keeps_moving_outlasts_the_limit(proxies, nginx):
    """384 KiB over 6 seconds passes the 3-second limit: every 1024 bytes add a second."""
    proxy = proxies.start(LIMITS)
    s = connect(proxy, timeout=15)
    piece = b"y" * 16384
    s.sendall(b"POST http://127.0.0.1:%d/upload HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
              % (nginx.port, 24 * len(piece)))
    upload(s, [piece] * 24, every=0.25).join()
    head, _, _ = read_response(s)
    s.close()
    assert head is not None and head[0] not in (400, 408), head
    assert "within the time limit" not in proxy.log_text()
