"""Statistics: the /stats, /userstats and /metrics pages and the performance log, read from a
running proxy while it serves requests."""
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from prometheus_client.parser import text_string_to_metric_families

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from conftest import free_port, wait_for  # noqa: E402
from proxyfix import FILES, curl, nginx, proxies  # noqa: E402,F401

RIGHTS = "<access_flags>proxy,transparent,hostheader,connect</access_flags>"
ADMIN_RIGHTS = "<access_flags>interface,proxy,transparent,hostheader,connect</access_flags>"


@pytest.fixture
def make_proxy(proxies):
    return lambda admin=True, extra=(): proxies.start([(RIGHTS, ADMIN_RIGHTS)] if admin else [],
                                                       extra)


def page(proxy, path, source=None):
    args = ["--interface", source] if source else []
    code, body = curl(proxy, "http://filtrella.cfg" + path, *args)
    return code, body.decode(errors="replace")


def group_rows(html, group):
    """The (name, value) rows of one group of a statistics page."""
    start = html.index(f'<td class="listhead" colspan="2">{group}</td>')
    end = html.index("</table>", start)
    return re.findall(r'<tr class="list(?:even|odd)"><td width="40%">(.*?)</td><td>(.*?)</td></tr>',
                      html[start:end])


def http_requests(proxy):
    code, html = page(proxy, "/stats")
    assert code == 200
    return int(dict(group_rows(html, "requests"))["HTTP requests"])


def metrics(proxy):
    code, text = page(proxy, "/metrics")
    assert code == 200
    return {(s.name, tuple(sorted(s.labels.items()))): s.value
            for family in text_string_to_metric_families(text) for s in family.samples}


def test_requests_are_counted_and_metrics_agree_with_the_page(make_proxy, nginx):
    proxy = make_proxy()
    before = http_requests(proxy)
    for _ in range(10):
        assert curl(proxy, f"http://127.0.0.1:{nginx.port}/1k.bin") == (200, FILES["1k.bin"])
    # The statistics page itself is a request, counted once it is answered.
    assert http_requests(proxy) == before + 1 + 10
    scraped = metrics(proxy)
    assert scraped[("filtrella_requests_total", (("protocol", "http"),))] == before + 12
    assert scraped[("filtrella_network_bytes_total", (("direction", "in"),))] > 10 * 1024
    # One server connection, kept in the server pool, serves them all.
    assert scraped[("filtrella_outbound_connections_total", (("result", "success"),))] >= 1
    assert scraped[("filtrella_server_pool_lookups_total", (("result", "hit"),))] >= 9


def test_host_rows_are_capped_and_shares_read_as_count_and_percent(make_proxy):
    proxy = make_proxy()
    closed = free_port()
    for i in range(150):
        # Unreachable addresses still count as requested hosts, and fail fast.
        curl(proxy, f"http://127.0.{i // 200}.{i % 200 + 2}:{closed}/", timeout=5)
    code, html = page(proxy, "/stats")
    hosts = group_rows(html, "hosts")
    assert len(hosts) == 99
    assert all(re.fullmatch(r"\d+ \(\d+%\)", value) for _, value in hosts)
    assert hosts[-1][0] == "127.0.0.151"


def test_userstats_show_a_client_its_own_figures(make_proxy, nginx):
    proxy = make_proxy(admin=False)
    assert page(proxy, "/stats")[0] == 403
    assert page(proxy, "/metrics")[0] == 403
    for source, host in (("127.0.0.2", "127.0.0.1"), ("127.0.0.3", "localhost")):
        code, _ = curl(proxy, f"http://{host}:{nginx.port}/1k.bin", "--interface", source)
        assert code == 200
    code, mine = page(proxy, "/userstats", source="127.0.0.2")
    assert code == 200
    names = [name for name, _ in group_rows(mine, "hosts")]
    assert "127.0.0.1" in names and "localhost" not in names


def test_performance_log_records_every_two_seconds(make_proxy, nginx, workdir):
    path = Path(workdir) / "performance.log"
    proxy = make_proxy(extra=["-r", str(path)])
    assert wait_for(lambda: path.exists() and path.read_text().count("\n") >= 2, 10)
    for _ in range(5):
        curl(proxy, f"http://127.0.0.1:{nginx.port}/1k.bin")
    assert wait_for(lambda: path.read_text().count("\n") >= 4, 10)
    lines = path.read_text().split("\n")
    assert lines[0].startswith("Time Stamp (YYYYMMDDhhmmss) , Elapsed Time")
    assert lines[1] == ""
    records = [line.split(",") for line in lines[2:]]
    assert all(len(r) == 63 for r in records)
    stamps = [time.mktime(time.strptime(r[0], "%Y%m%d%H%M%S")) for r in records]
    assert all(1 <= b - a <= 3 for a, b in zip(stamps, stamps[1:]))
    # Column 5 counts finished requests; its delta (column 34) adds up to it.
    assert int(records[-1][4]) >= 5
    assert sum(int(r[33]) for r in records) == int(records[-1][4])


def test_missing_performance_log_directory_is_reported_once(make_proxy, workdir):
    proxy = make_proxy(extra=["-r", str(Path(workdir) / "missing" / "performance.log")])
    time.sleep(5)
    assert proxy.log_text().count("failed to open") == 1
    quiet = make_proxy(extra=["-r", ""])
    time.sleep(3)
    assert "failed to open" not in quiet.log_text()


def test_counting_under_concurrent_readers(make_proxy, nginx):
    """Clients on many hosts while /userstats and /stats are read in a loop (the pages read the
    counters that the requests change)."""
    proxy = make_proxy()
    stop = threading.Event()
    errors = []

    def reader():
        while not stop.is_set():
            for path in ("/userstats", "/stats"):
                if page(proxy, path)[0] != 200:
                    errors.append(path)

    threads = [threading.Thread(target=reader) for _ in range(2)]
    for t in threads:
        t.start()
    closed = free_port()
    procs = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-x", proxy.url(),
                               f"http://127.0.0.1:{nginx.port}/1k.bin",
                               *[f"http://127.0.{j}.{i + 2}:{closed}/" for j in range(20)]])
             for i in range(10)]
    for p in procs:
        p.wait(timeout=60)
    stop.set()
    for t in threads:
        t.join()
    assert not errors


# Performance-log columns (1-based) by what must show them moving under load. Left out: the
# time stamp, "Threads Starting up" (the main and service threads hold that state for good),
# "Threads Reserved for Prefetching" (always 0), the total system memory, code and library
# memory (fixed for the process's life) and the load averages (the kernel updates them every
# 5 seconds, so a short test may see one value).
COUNTER_COLUMNS = [n for n in range(3, 24) if n not in (10, 11)]
DELTA_COLUMNS = [n for n in range(32, 53) if n not in (39, 40)]
PROCESS_COLUMNS = (25, 27, 30, 58, 59, 60, 61, 62, 63)
FIXED = {11: "0", 40: "0"}


def slow_answer(seconds):
    def handler(head, _body, conn):
        time.sleep(seconds)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nslow")
    return handler


def held_keepalive_clients(proxy, url, count):
    """Clients that each finish one request and then stay connected, idle."""
    import socket
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", proxy.port))
        s.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        s.settimeout(10)
        data = b""
        while b"\r\n\r\n" not in data or len(data.split(b"\r\n\r\n", 1)[1]) < 1024:
            data += s.recv(65536)
        held.append(s)
    return held


def test_every_performance_column_moves_under_load(proxies, nginx, workdir):
    from peers import OddOrigin
    path = Path(workdir) / "performance.log"
    proxy = proxies.start([("<caching>false</caching>", "<caching>true</caching>")],
                          ["-r", str(path), "-T", "5", "-t", "12"])
    slow = OddOrigin().route("/slow", slow_answer(5)).route("/fast", slow_answer(0)).start()
    try:
        assert wait_for(lambda: path.exists() and path.read_text().count("\n") >= 2, 10)
        base = f"http://127.0.0.1:{nginx.port}"
        cached = f"{base}/index.html"
        # Cached objects come and go: stored on the first fetch, dropped by a POST to the URL.
        assert curl(proxy, cached)[0] == 200
        subprocess.run(["curl", "-s", "-o", "/dev/null", "-x", proxy.url(), "-d", "x", cached],
                       timeout=20)
        # Names: one resolved and then reused, one that cannot resolve (a label longer than DNS
        # allows fails in the resolver itself, so no query leaves the machine).
        # (Two servers, so that the second is not reached over a pooled connection.)
        curl(proxy, f"http://localhost:{nginx.port}/1k.bin")
        curl(proxy, f"http://localhost:{slow.port}/fast")
        curl(proxy, f"http://{'a' * 64}.test/")
        curl(proxy, f"http://127.0.0.1:{free_port()}/")  # an outbound connection fails
        # Reused server connections, bytes both ways.
        subprocess.run(["curl", "-s", "-o", "/dev/null", "-x", proxy.url(),
                        f"{base}/1m.bin", f"{base}/1k.bin", f"{base}/1k.bin"], timeout=30)
        # Over a record: idle keep-alive clients in the pool and every worker busy on a slow
        # origin (three slots are left to workers beside the main and service threads); then
        # the idle clients all ask again with no thread to take them (threading errors).
        held = held_keepalive_clients(proxy, f"{base}/1k.bin", 2)
        slow_clients = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-x", proxy.url(),
                                          f"http://127.0.0.1:{slow.port}/slow"])
                        for _ in range(3)]
        lines_now = path.read_text().count("\n")
        assert wait_for(lambda: path.read_text().count("\n") >= lines_now + 1, 10)
        for s in held:
            try:
                s.sendall(f"GET {base}/1k.bin HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            except OSError:
                pass
        time.sleep(0.5)
        for s in held:
            s.close()
        for p in slow_clients:
            p.wait(timeout=30)
        lines_now = path.read_text().count("\n")
        assert wait_for(lambda: path.read_text().count("\n") >= lines_now + 2, 10)
    finally:
        slow.stop()

    records = [line.split(",") for line in path.read_text().split("\n")[2:]]
    columns = list(zip(*records))
    still = [n for n in (*COUNTER_COLUMNS, *DELTA_COLUMNS, *PROCESS_COLUMNS)
             if len(set(columns[n - 1])) == 1]
    legend = path.read_text().split("\n")[0].split(",")
    assert not still, [legend[n - 1].strip() for n in still]
    for n, value in FIXED.items():
        assert set(columns[n - 1]) == {value}
    total_kib = int(Path("/proc/meminfo").read_text().split()[1])
    assert set(columns[23]) == {str(total_kib)}
