"""Every request leaves an access-log record in both formats, with the fields of what happened."""
import re
import socket

import pytest

from conftest import free_port, wait_for
from proxyfix import FILES, Proxy, connect, nginx, read_response  # noqa: F401

NATIVE = re.compile(r"^(\d+)\.(\d{3}) (\d+) (\S+) (\S+)/(\d+) (\d+) (\S+) (\S+) (\S+) (\S+)/(\S+) (.*)$")


@pytest.fixture
def logged_proxy(workdir):
    proxy = Proxy(workdir)
    proxy.access = workdir / "access.log"
    proxy.extended = workdir / "extended.log"
    proxy.extra = ["-a", str(proxy.access), "-e", str(proxy.extended)]
    proxy.start()
    yield proxy
    proxy.stop()


def records(proxy, count):
    """The native records (legend first) and the extended records, once count were written."""
    # A record is written after its answer went out: wait for it before stopping.
    wait_for(lambda: proxy.access.exists() and proxy.access.read_text().count("\n") >= count + 1)
    proxy.stop()
    native = proxy.access.read_text().split("\n")
    extended = proxy.extended.read_text().split("\n")
    return native, extended


def ask(proxy, request):
    s = connect(proxy)
    s.sendall(request.encode())
    head, body, _ = read_response(s)
    s.close()
    return head


def test_records_of_a_miss_a_refusal_a_failed_connection_and_a_connect(logged_proxy, nginx):
    proxy = logged_proxy
    assert ask(proxy, f"GET http://127.0.0.1:{nginx.port}/1k.bin HTTP/1.1\r\nHost: x\r\n"
                      "User-Agent: agent \"quoted\"\r\nReferer: http://r/\r\n\r\n")[0] == 200
    dead = free_port()
    assert ask(proxy, f"GET http://127.0.0.1:{dead}/ HTTP/1.1\r\nHost: x\r\n\r\n")[0] == 503
    # CONNECT to a port the configuration does not allow: refused.
    assert ask(proxy, f"CONNECT 127.0.0.1:{nginx.port} HTTP/1.1\r\nHost: x\r\n\r\n")[0] != 200
    native, extended = records(proxy, 3)

    assert native[0].startswith("#start_time_in_seconds.milliseconds elapsed_time client ")
    assert native[1] == ""
    # Records are written as their requests end, which need not be the order they were sent in.
    fields = [NATIVE.match(line).groups() for line in native[2:]]
    assert len(fields) == 3
    refused = next(f for f in fields if f[7] == "CONNECT")
    miss = next(f for f in fields if f[8].endswith("/1k.bin"))
    failed = next(f for f in fields if f[8] == f"http://127.0.0.1:{dead}/")
    assert miss[3] == "127.0.0.1" and miss[4:7] == ("TCP_MISS", "200", "1024")
    assert miss[7] == "GET" and miss[8] == f"http://127.0.0.1:{nginx.port}/1k.bin"
    assert miss[10] == "DIRECT" and miss[11] == "127.0.0.1"
    assert failed[4:6] == ("TCP_CONNECTION_FAILED", "503")
    assert failed[11] == "filtrella"
    assert refused[4] == "TCP_DENIED" and refused[5] == "403" and refused[7] == "CONNECT"

    assert extended[0].startswith('#"record_id" elapsed_time client "username"')
    line = next(record for record in extended[2:] if "/1k.bin" in record)
    # Quotes from the client are escaped, so the record keeps its columns.
    assert '"agent \\"quoted\\""' in line
    assert '"http://r/"' in line
    assert f'"GET http://127.0.0.1:{nginx.port}/1k.bin" 200' in line


def test_connect_tunnel_record(workdir):
    """A tunnel that was allowed is logged with the bytes it carried."""
    echo = socket.socket()
    echo.bind(("127.0.0.1", 0))
    echo.listen(1)
    port = echo.getsockname()[1]
    proxy = Proxy(workdir)
    proxy.replacements = [("<cportrange>443</cportrange>", f"<cportrange>443,{port}</cportrange>")]
    proxy.access = workdir / "access.log"
    proxy.extra = ["-a", str(proxy.access)]
    proxy.start()
    try:
        s = connect(proxy)
        s.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        server, _ = echo.accept()
        head, _, _ = read_response(s, head_only=True)
        assert head[0] == 200
        s.sendall(b"ping" * 10)
        assert server.recv(100)
        server.sendall(b"pong" * 5)
        s.recv(100)
        s.close()
        server.close()
        # The record is written once the relay has seen both sides close.
        assert wait_for(lambda: proxy.access.exists() and "CONNECT" in proxy.access.read_text())
    finally:
        proxy.stop()
        echo.close()
    lines = [line for line in proxy.access.read_text().split("\n")[2:] if line]
    assert len(lines) == 1
    f = NATIVE.match(lines[0]).groups()
    assert f[7] == "CONNECT" and f[5] == "200" and int(f[6]) >= 20


def test_script_in_url_is_escaped_on_the_error_page(workdir):
    proxy = Proxy(workdir).start()
    try:
        s = connect(proxy)
        # Origin form without a Host: the "not found" page names the path.
        s.sendall(b'GET /"><script>alert(1)</script> HTTP/1.1\r\n\r\n')
        head, body, _ = read_response(s)
        assert head[0] == 400
        assert b"<script>alert(1)" not in body
        assert b"&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;" in body
    finally:
        proxy.stop()


def extended_fields(line):
    """The quoted fields of an extended record, unescaped enough to compare plain values."""
    return re.findall(r'"((?:[^"\\]|\\.)*)"', line)


def test_unparseable_header_is_a_recorded_refusal_logged_once(logged_proxy, nginx):
    """A header that does not parse is TCP_DENIED by "security-restrictions" for "invalid
    headers"; the event-log line comes for the first request of a connection only."""
    proxy = logged_proxy
    assert ask(proxy, "GET http://x/ HTTP/1.1\r\nBad : header\r\n\r\n")[0] == 400
    s = connect(proxy)
    s.sendall(f"GET http://127.0.0.1:{nginx.port}/1k.bin HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    assert read_response(s)[0][0] == 200
    s.sendall(b"GET http://x/ HTTP/1.1\r\nBad : header\r\n\r\n")
    assert read_response(s)[0][0] == 400
    s.close()
    log = proxy.log_text()
    native, extended = records(proxy, 3)
    refusals = [NATIVE.match(line).groups() for line in native[2:] if line and "/400 " in line]
    assert len(refusals) == 2
    for f in refusals:
        assert f[4:6] == ("TCP_DENIED", "400")
        assert f[10:12] == ("DIRECT", "filtrella")
    denied = [extended_fields(line) for line in extended[2:] if '" 400 ' in line]
    assert len(denied) == 2, extended
    assert all("security-restrictions invalid headers" in f for f in denied), denied
    assert log.count("invalid header recieved from 127.0.0.1") == 1


def test_request_to_the_proxy_itself_is_recorded_405(logged_proxy):
    proxy = logged_proxy
    # A Host that names the proxy itself is the interface's; another address with the port the
    # request came in on would come back.
    head = ask(proxy, f"GET / HTTP/1.1\r\nHost: 127.0.0.2:{proxy.port}\r\n\r\n")
    assert head[0] == 405
    native, _ = records(proxy, 1)
    f = NATIVE.match(native[2]).groups()
    assert f[4:6] == ("TCP_DENIED", "405")
