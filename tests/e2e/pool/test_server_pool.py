"""Idle server connections are kept and reused across clients: nginx's own log shows which of
its connections served each request ($connection), so reuse is counted where it happens."""
import socket
import time

from conftest import wait_for
from peers import Nginx
from proxyfix import FILES, connect, proxies, read_response  # noqa: F401

import pytest


class LoggingNginx(Nginx):
    """nginx that logs the connection number behind every request, and asks for a login at
    /login (401, keeping the connection open)."""

    def config(self):
        text = super().config()
        log = self.dir / "access.log"
        text = text.replace(
            "access_log off;",
            "log_format conn '$connection $connection_requests $request_uri $status';\n"
            f"    access_log {log} conn;")
        return text.replace(
            f"root {self.root};",
            f"root {self.root};\n        location /login {{ return 401 'log in'; }}")

    def requests(self):
        """(connection, uri, status) of each request logged so far."""
        path = self.dir / "access.log"
        if not path.exists():
            return []
        rows = []
        for line in path.read_text().splitlines():
            number, _, uri, status = line.split()
            rows.append((int(number), uri, int(status)))
        return rows

    def established(self):
        """Open TCP connections to this nginx (its listening socket excluded)."""
        wanted = f":{self.port:04X}"
        count = 0
        with open("/proc/net/tcp") as table:
            next(table)
            for row in table:
                fields = row.split()
                # local address, state 01 (ESTABLISHED)
                if fields[1].endswith(wanted) and fields[3] == "01":
                    count += 1
        return count


@pytest.fixture
def origin(workdir):
    n = LoggingNginx(workdir, files=FILES).start()
    yield n
    n.stop()


def general(poolsize=100, pooltimeout=30):
    return [("<poolsize>100</poolsize>", f"<poolsize>{poolsize}</poolsize>"),
            ("<pooltimeout>30</pooltimeout>", f"<pooltimeout>{pooltimeout}</pooltimeout>")]


def get(proxy, url, close=True):
    """One request on a new client connection; (status, body)."""
    s = connect(proxy)
    try:
        connection = "close" if close else "keep-alive"
        s.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\nConnection: {connection}\r\n\r\n".encode())
        (status, _), body, _ = read_response(s)
        return status, body
    finally:
        s.close()


def logged(origin, count):
    assert wait_for(lambda: len(origin.requests()) >= count, 5), origin.requests()
    return origin.requests()


def test_two_clients_in_turn_share_one_server_connection(proxies, origin):
    proxy = proxies.start(general())
    base = f"http://127.0.0.1:{origin.port}"
    assert get(proxy, f"{base}/1k.bin") == (200, FILES["1k.bin"])
    # The worker parks the server connection just after the last byte reached the client.
    time.sleep(0.3)
    assert get(proxy, f"{base}/index.html") == (200, FILES["index.html"])
    first, second = logged(origin, 2)
    assert first[0] == second[0], "the second client reused the first one's server connection"
    assert origin.established() == 1


def test_login_answer_binds_the_connection_to_its_client(proxies, origin):
    proxy = proxies.start(general())
    base = f"http://127.0.0.1:{origin.port}"
    owner = connect(proxy)
    try:
        owner.sendall(f"GET {base}/login HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        (status, _), _, _ = read_response(owner)
        assert status == 401
        # Another client never inherits the connection a login was asked on.
        time.sleep(0.3)
        assert get(proxy, f"{base}/1k.bin")[0] == 200
        rows = logged(origin, 2)
        assert rows[0][0] != rows[1][0], rows
        # Its owner gets it back for its next request.
        owner.sendall(f"GET {base}/index.html HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        (status, _), _, _ = read_response(owner)
        assert status == 200
        rows = logged(origin, 3)
        assert rows[2][0] == rows[0][0], rows
    finally:
        owner.close()
    # When the client goes, its private server connection goes with it.
    assert wait_for(lambda: origin.established() == 1, 5), origin.established()


def test_pooltimeout_closes_idle_server_connections(proxies, origin):
    proxy = proxies.start(general(pooltimeout=2))
    base = f"http://127.0.0.1:{origin.port}"
    assert get(proxy, f"{base}/1k.bin")[0] == 200
    assert origin.established() == 1
    time.sleep(5)
    assert origin.established() == 0


def test_server_close_is_noticed_before_reuse(proxies, origin):
    proxy = proxies.start(general())
    base = f"http://127.0.0.1:{origin.port}"
    assert get(proxy, f"{base}/1k.bin")[0] == 200
    # nginx goes away and comes back: the kept connection is dead, the request still succeeds.
    origin.stop()
    origin.start()
    assert get(proxy, f"{base}/index.html") == (200, FILES["index.html"])


def test_url_password_never_shows_in_the_log(proxies, origin):
    proxy = proxies.start(general(poolsize=1), extra=["-d", str(0xFFFFFFF)])
    base = f"127.0.0.1:{origin.port}"
    for name in ("1k.bin", "index.html", "1k.bin"):
        # Two servers in turn overflow a pool of one, which warns about its size.
        assert get(proxy, f"http://u:pw@{base}/{name}", close=False)[0] == 200
        assert get(proxy, f"http://u:pw@localhost:{origin.port}/{name}", close=False)[0] == 200
    text = proxy.log_text()
    assert "Connection Pool: hit" in text or "Connection Pool: miss" in text
    assert "is inadequate" in text
    assert ":pw@" not in text and "u:pw" not in text
