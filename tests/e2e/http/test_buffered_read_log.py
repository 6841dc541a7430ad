"""A body the proxy holds back for its filters is read whole, and the debug log tells how many
bytes came at what rate; without debug logging nothing is written."""
import re

import pytest

from conftest import wait_for
from peers import OddOrigin
from proxyfix import connect, proxies, read_response  # noqa: F401

BODY = b"<html><body>" + b"plain words " * 1000 + b"</body></html>"
# A keyword entry that never scores: the body is held back for it and delivered unchanged.
KEYWORDS = ("<keywords-filtering><enabled>true</enabled><threshold>10</threshold><template/>"
            "<keyword><enabled>true</enabled><keyword>nowhere-to-be-found</keyword>"
            "<score>10</score></keyword></keywords-filtering>")
DEBUG_NETWORK = 0x8000000 | 0x2
RATE = re.compile(r"net_filebuf_read: (\d+) bytes in \d+ ms \[ \d+\.\d{4} \] KBps ")


def page(head, body, conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n%s"
                 % (len(BODY), BODY))


@pytest.fixture
def origin():
    o = OddOrigin().route("/page", page).start()
    yield o
    o.stop()


@pytest.mark.parametrize("debug", [True, False])
def test_buffered_body_read_logs_its_rate_at_debug_only(proxies, origin, debug):
    extra = ["-d", str(DEBUG_NETWORK if debug else 0x2)]
    p = proxies.start(config_edit=lambda c: c.replace("</filtrella>", KEYWORDS + "</filtrella>"),
                      extra=extra)
    s = connect(p)
    s.sendall(b"GET http://127.0.0.1:%d/page HTTP/1.1\r\nHost: x\r\n\r\n" % origin.port)
    (status, _), body, _ = read_response(s)
    s.close()
    assert status == 200 and body == BODY
    if debug:
        assert wait_for(lambda: RATE.search(p.log_text())), p.log_text()[-3000:]
        assert int(RATE.search(p.log_text()).group(1)) == len(BODY)
    else:
        assert "net_filebuf_read" not in p.log_text()
