"""Idle keep-alive clients rest in the client pool: few threads hold them, and they are served again."""
import socket
import time

from conftest import assert_no_sanitizer_report, wait_for
from proxyfix import (FILES, Proxy, closed, connect, nginx, proxy,  # noqa: F401
                      read_response)

CLIENTS = 200


def thread_count(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def request(sock, url, name, rest=b""):
    sock.sendall(f"GET {url}/{name} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    (status, _), body, rest = read_response(sock, rest)
    return status, body, rest


def test_idle_clients_cost_no_worker_threads(proxy, nginx):
    url = f"http://127.0.0.1:{nginx.port}"
    clients = []
    try:
        for _ in range(CLIENTS):
            s = connect(proxy, timeout=10)
            status, body, rest = request(s, url, "1k.bin")
            assert status == 200 and body == FILES["1k.bin"] and rest == b""
            clients.append(s)
        # Workers hand their clients to the pool and, idle, end after their thread time-out.
        assert wait_for(lambda: thread_count(proxy.proc.pid) < CLIENTS // 10, 15, 0.2), \
            thread_count(proxy.proc.pid)
        time.sleep(1)
        assert thread_count(proxy.proc.pid) < CLIENTS // 10
        for s in clients:
            status, body, _ = request(s, url, "index.html")
            assert status == 200 and body == FILES["index.html"]
    finally:
        for s in clients:
            s.close()


def test_idle_client_closed_after_keepalive_timeout(workdir, nginx):  # noqa: F811
    p = Proxy(workdir)
    p.replacements.append(("<keeptimeout>15</keeptimeout>", "<keeptimeout>2</keeptimeout>"))
    p.start()
    try:
        url = f"http://127.0.0.1:{nginx.port}"
        idle, leaving = connect(p), connect(p)
        assert request(idle, url, "1k.bin")[0] == 200
        assert request(leaving, url, "1k.bin")[0] == 200
        start = time.monotonic()
        leaving.close()  # gone while parked: dropped without harm
        assert closed(idle, timeout=6)
        assert 1.5 <= time.monotonic() - start < 4.5
        fresh = connect(p)
        assert request(fresh, url, "index.html")[0] == 200
        fresh.close()
    finally:
        p.stop()
    stderr = p.proc.stderr.read().decode(errors="replace")
    assert_no_sanitizer_report(stderr)
