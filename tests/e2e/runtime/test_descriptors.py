"""Descriptors and connection caps: a proxy out of descriptors backs off instead of spinning on
its listener, says so once per burst and serves again once descriptors come back; the caps on
connections in total and per client address refuse the excess before it costs a worker."""
import resource
import socket
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from conftest import cpu_seconds, wait_for  # noqa: E402
from proxyfix import FILES, closed, connect, nginx, proxies, read_response  # noqa: E402,F401

NOFILE = 64
IDLE_CLIENTS = 80


def limits(total=0, per_address=0):
    """The network section's connection caps, set in the shipped configuration."""
    return [("<max_connections>0</max_connections>", f"<max_connections>{total}</max_connections>"),
            ("<max_connections_per_address>0</max_connections_per_address>",
             f"<max_connections_per_address>{per_address}</max_connections_per_address>")]


def low_nofile():
    resource.setrlimit(resource.RLIMIT_NOFILE, (NOFILE, NOFILE))


# What the sanitizer build's dynamic-type check says when it cannot look: it reads a vtable it
# has not met before through a pipe, and with no descriptor left for the pipe it calls the
# object's vptr invalid (showing its memory when a descriptor came back meanwhile). Such a
# report goes on (that check alone may) and is no finding here. An object of a wrong type is
# still reported ("object is of type"), and a freed one is still caught by the address checks.
UNCHECKABLE_VPTR = (r"[^\n]*runtime error: [^\n]*which does not point to an object of type "
                    r"[^\n]*\n[^\n]*note: object has invalid vptr\n"
                    r"(<memory cannot be printed>\n|[^\n]*\n[^\n]*\^~+\n\s*invalid vptr\n)")


@pytest.fixture
def make_proxy(proxies):
    return lambda replacements=(), preexec=None: proxies.start(
        replacements, preexec=preexec, env={"UBSAN_OPTIONS": "halt_on_error=0"},
        sanitizer_noise=UNCHECKABLE_VPTR)


def served(proxy, url):
    """Whether a request through the proxy gets its answer (not a closed connection)."""
    try:
        with connect(proxy, timeout=5) as s:
            s.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            head, body, _ = read_response(s)
            return head is not None and (head[0], body) == (200, FILES["1k.bin"])
    except OSError:
        return False


# "unlimited": caps far above the descriptor limit, so the accept loop itself meets EMFILE;
# "default": the caps derived from the descriptor limit keep it from getting there.
@pytest.mark.parametrize("caps", ["unlimited", "default"])
def test_out_of_descriptors_backs_off_and_recovers(make_proxy, nginx, caps):
    replacements = limits(100000, 100000) if caps == "unlimited" else []
    proxy = make_proxy(replacements, preexec=low_nofile)
    url = f"http://127.0.0.1:{nginx.port}/1k.bin"
    assert served(proxy, url)
    idle = [socket.create_connection(("127.0.0.1", proxy.port), timeout=5)
            for _ in range(IDLE_CLIENTS)]
    try:
        time.sleep(1)
        lines_before = len(proxy.log_text().splitlines())
        cpu_before = cpu_seconds(proxy.proc.pid)
        time.sleep(3)
        used = cpu_seconds(proxy.proc.pid) - cpu_before
        logged = len(proxy.log_text().splitlines()) - lines_before
        assert used < 0.5, f"{used:.2f} s of CPU in 3 s"
        assert logged < 20, proxy.log_text().splitlines()[-5:]
    finally:
        for s in idle:
            s.close()
    assert wait_for(lambda: served(proxy, url), timeout=10, interval=0.2), \
        "no service once descriptors came back"


def test_per_address_cap_refuses_the_excess(make_proxy, nginx):
    proxy = make_proxy(limits(per_address=3))
    url = f"http://127.0.0.1:{nginx.port}/1k.bin"
    # The probe that saw the proxy start holds a place until the proxy sees it gone.
    assert wait_for(lambda: "disconnected after making 0 requests" in proxy.log_text())
    held = [connect(proxy) for _ in range(3)]
    try:
        time.sleep(0.3)
        excess = connect(proxy)
        assert closed(excess, timeout=3), "a fourth connection from one address was kept"
        excess.close()
        # The places taken are served as usual.
        held[0].sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        (status, _), body, _ = read_response(held[0])
        assert (status, body) == (200, FILES["1k.bin"])
        # A place given back is a place for the next connection.
        held.pop().close()
        assert wait_for(lambda: served(proxy, url), timeout=5, interval=0.2)
    finally:
        for s in held:
            s.close()
