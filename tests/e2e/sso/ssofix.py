"""Helpers of the login tests: an echoing origin, the proxy started with a given access block
and the access log, and waiting for the log to name a user."""
import re

import pytest

from conftest import ROOT, wait_for  # noqa: E402
from peers import OddOrigin  # noqa: E402

RIGHTS = "<access_flags>proxy,transparent,hostheader,connect</access_flags>"


def shipped_access_block():
    text = (ROOT / "etc" / "filtrella.xml").read_text()
    return re.search(r"<access>.*?</access>", text, re.S).group(0)


def start_with_access(proxies, workdir, access, *extra):
    """A proxy whose access section is `access`, logging every category and the access log."""
    log = workdir / "access.log"
    proxy = proxies.start(config_edit=lambda t: t.replace(shipped_access_block(), access),
                          extra=["-a", str(log), "-d", "536870911", *extra])
    proxy.access = log
    return proxy


def logged(proxy, user):
    """Whether the access log names user (the record is written after the answer is sent)."""
    return wait_for(lambda: proxy.access.exists() and
                    re.search(rf"\b{user}\b", proxy.access.read_text()), 5)


@pytest.fixture(scope="module")
def origin():
    """/ok answers "ok"; /echo answers the request body and records it in `seen`."""
    seen = []

    def echo(head, body, conn):
        seen.append(body)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)

    o = OddOrigin().route("/ok", lambda head, body, conn: conn.sendall(
        b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")).route("/echo", echo).start()
    o.seen = seen
    yield o
    o.stop()
