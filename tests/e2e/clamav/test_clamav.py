"""Virus scanning through clamd: infected downloads are answered with the virus page, clean ones
pass byte for byte, and what cannot be scanned (a dead, slow or garbled scanner, a file past a
limit) is refused unless the configuration lets unscanned files through."""
import os
import signal
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from clamdfix import (DETECTED, Clamd, FakeScanner, clamav_section, dead_port, free_socket_path,
                      reply, with_clamav)
from conftest import wait_for
from peers import Nginx, OddOrigin
from proxyfix import curl, md5, proxies  # noqa: F401

INFECTED = os.urandom(4096)
FILES = {
    "infected.bin": INFECTED,
    "clean.bin": os.urandom(100 * 1024),
    "mid.bin": os.urandom(1536 * 1024),  # past the test scanner's stream limit, within the buffer
    "big.bin": os.urandom(3 * 1024 * 1024),  # past the download buffer of 2M
}
DEBUG = str(0x7FFFFFF | 0x8000000)  # every category, debug included


@pytest.fixture
def origin(workdir):
    n = Nginx(workdir, files=FILES).start()
    yield n
    n.stop()


@pytest.fixture
def start_clamd(workdir):
    sample = workdir / "sample.bin"
    sample.write_bytes(INFECTED)
    started = []

    def start(**settings):
        started.append(Clamd(workdir, sample, **settings).start())
        return started[-1]

    yield start
    for daemon in started:
        daemon.stop()


@pytest.fixture
def fake_scanner():
    started = []

    def start(answer, delay=0.0):
        started.append(FakeScanner(answer, delay).start())
        return started[-1]

    yield start
    for scanner in started:
        scanner.stop()


@pytest.fixture
def scanning_proxy(proxies, workdir):  # noqa: F811
    """Starts a proxy with the given clamav section, an extended access log and debug lines."""
    def start(section, buffer=None):
        extended = workdir / f"extended-{len(proxies.started)}.log"
        proxy = proxies.start(config_edit=with_clamav(section, buffer),
                              extra=["-e", str(extended), "-d", DEBUG])
        proxy.extended = extended
        return proxy
    return start


def get(proxy, origin, name):
    return curl(proxy, f"http://127.0.0.1:{origin.port}/{name}")


def record(proxy, name, count=1):
    """The last extended access-log record of a request for name, once count were written."""
    def find():
        text = proxy.extended.read_text() if proxy.extended.exists() else ""
        lines = [line for line in text.splitlines() if f"/{name}\"" in line]
        return lines if len(lines) >= count else None
    lines = wait_for(find)
    assert lines, proxy.extended.read_text() if proxy.extended.exists() else "no extended log"
    return lines[-1]


def wait_log(proxy, text, timeout=5):
    assert wait_for(lambda: text in proxy.log_text(), timeout), proxy.log_text()[-3000:]


# ---- a real clamd ----

@pytest.mark.parametrize("way", ["local socket", "tcp"])
def test_infected_blocked_clean_passes(scanning_proxy, start_clamd, origin, way):
    clamd = start_clamd()
    if way == "local socket":
        # The port is not used for a local socket: a dead one changes nothing.
        section = clamav_section(clamd.socket_path, port=dead_port())
    else:
        section = clamav_section("127.0.0.1", port=clamd.port)
    proxy = scanning_proxy(section)

    status, body = get(proxy, origin, "infected.bin")
    assert status == 403
    assert f"{DETECTED} FOUND".encode() in body and b"ClamAV detected" in body
    assert INFECTED not in body
    line = record(proxy, "infected.bin")
    assert f'" 403 ' in line and f'"ClamAV {DETECTED} FOUND"' in line
    wait_log(proxy, f"ClamAV: detected {DETECTED} FOUND virus")

    for _ in range(2):
        status, body = get(proxy, origin, "clean.bin")
        assert status == 200 and md5(body) == md5(FILES["clean.bin"])
    # The connection went back to the pool after each verdict and served the next scan.
    assert proxy.log_text().count("Idle clam connection found in pool") >= 2
    assert "failed to check file" not in proxy.log_text()


@pytest.mark.parametrize("idle_timeout", [1, 60], ids=["expired here first", "kept longer"])
def test_still_blocked_after_the_scanner_dropped_idle_connections(scanning_proxy, start_clamd,
                                                                  origin, idle_timeout):
    # The scanner closes sessions quiet for 2 s; whether the pool gives its connection up first
    # or keeps it longer, the next download is scanned on a live connection.
    clamd = start_clamd(idle=2)
    proxy = scanning_proxy(clamav_section("127.0.0.1", port=clamd.port, idle_timeout=idle_timeout))
    assert get(proxy, origin, "clean.bin")[0] == 200
    time.sleep(5)
    status, body = get(proxy, origin, "infected.bin")
    assert status == 403 and f"{DETECTED} FOUND".encode() in body
    assert get(proxy, origin, "clean.bin")[0] == 200
    assert "failed to check file" not in proxy.log_text()


@pytest.mark.parametrize("pass_unscanned", [False, True], ids=["refused", "let through"])
def test_stopped_scanner(scanning_proxy, start_clamd, origin, pass_unscanned):
    clamd = start_clamd()
    proxy = scanning_proxy(clamav_section("127.0.0.1", port=clamd.port,
                                          pass_unscanned=pass_unscanned))
    assert get(proxy, origin, "clean.bin")[0] == 200  # a connection rests in the pool
    clamd.stop()

    status, body = get(proxy, origin, "clean.bin")
    wait_log(proxy, f"ClamAV: Please Verify that ClamAV is listening on 127.0.0.1:{clamd.port}")
    wait_log(proxy, "error: ClamAV: failed to check file for viruses")
    if pass_unscanned:
        assert status == 200 and md5(body) == md5(FILES["clean.bin"])
        wait_log(proxy, "passed on, not scanned: the scanner cannot be reached")
    else:
        assert status == 503 and FILES["clean.bin"] not in body
        wait_log(proxy, "refused, not scanned: the scanner cannot be reached")
        assert '"ClamAV not scanned: the scanner cannot be reached"' in record(proxy, "clean.bin", 2)


def test_dead_local_socket_is_refused(scanning_proxy, origin, workdir):
    path = free_socket_path(workdir)
    proxy = scanning_proxy(clamav_section(path))
    assert get(proxy, origin, "clean.bin")[0] == 503
    wait_log(proxy, f"ClamAV: Please Verify that ClamAV is listening on {path}")


def until_close(size):
    data = os.urandom(size)

    def handler(head, body, conn):
        conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + data)
        return "close"
    return handler


LIMITS = [
    # (file, own stream limit, why it is not scanned)
    ("big.bin", "25M", "larger than the download buffer"),
    ("until-close", "25M", "larger than the download buffer"),
    ("mid.bin", "0", "larger than the scanner's stream limit"),  # the scanner refuses it
    ("mid.bin", "1M", "larger than the scanner's stream limit"),  # never sent
]


@pytest.mark.parametrize("name,stream_max,why", LIMITS,
                         ids=["declared length", "no length", "scanner refuses", "own limit"])
@pytest.mark.parametrize("pass_unscanned", [False, True], ids=["refused", "let through"])
def test_files_past_a_limit(scanning_proxy, start_clamd, origin, name, stream_max, why,
                            pass_unscanned):
    clamd = start_clamd(stream_max="1M")
    odd = OddOrigin().route("/until-close", until_close(3 * 1024 * 1024)).start()
    try:
        proxy = scanning_proxy(clamav_section(clamd.socket_path, stream_max=stream_max,
                                              pass_unscanned=pass_unscanned), buffer="2M")
        server = odd if name == "until-close" else origin
        status, body = get(proxy, server, name)
    finally:
        odd.stop()
    if pass_unscanned:
        assert status == 200
        if name in FILES:
            assert md5(body) == md5(FILES[name])
        wait_log(proxy, f"passed on, not scanned: {why}")
    else:
        assert status == 403 and len(body) < 100000
        wait_log(proxy, f"refused, not scanned: {why}")
    scanner_refused = "Size limit reached" in clamd.log.read_text()
    assert scanner_refused == (stream_max == "0")


# ---- a fake scanner ----

def answer_always(data):
    return lambda number, body: data


GARBLED = [
    # (reply to the first scan, status, log text)
    (b"garbage\0", 503, "ClamAV response: garbage"),
    (reply(2, "stream: OK"), 503, "ClamAV response: 2: stream: OK"),  # another command's answer
    (reply(1, "stream: ok"), 503, "the scanner's reply could not be read"),
    (b"1: stream: OK", 503, "closed the connection without a verdict"),  # no terminating NUL
    (reply(1, "stream: OK") + reply(2, "stream: OK"), 503, "reply could not be read"),
    (reply(1, "stream: Broken.Thing ERROR"), 503, "the scanner reported an error"),
    (b"1: " + b"x" * 2000 + b"\0", 503, "reply could not be read"),
    (reply(1, "INSTREAM size limit exceeded. ERROR"), 403, "larger than the scanner's stream"),
]


@pytest.mark.parametrize("answer,status,logged", GARBLED,
                         ids=["garbage", "wrong number", "lower case", "no end", "two replies",
                              "error", "too long", "size limit"])
def test_garbled_replies_are_refused(scanning_proxy, fake_scanner, origin, answer, status,
                                     logged):
    scanner = fake_scanner(answer_always(answer))
    proxy = scanning_proxy(clamav_section("127.0.0.1", port=scanner.port))
    got, body = get(proxy, origin, "clean.bin")
    assert got == status and FILES["clean.bin"] not in body
    wait_log(proxy, logged)
    assert scanner.bodies == [FILES["clean.bin"]]


def test_garbled_reply_let_through_when_allowed(scanning_proxy, fake_scanner, origin):
    scanner = fake_scanner(answer_always(b"garbage\0"))
    proxy = scanning_proxy(clamav_section("127.0.0.1", port=scanner.port, pass_unscanned=True))
    status, body = get(proxy, origin, "clean.bin")
    assert status == 200 and md5(body) == md5(FILES["clean.bin"])
    wait_log(proxy, "passed on, not scanned: the scanner's reply could not be read")


def test_slow_scanner_is_refused(scanning_proxy, fake_scanner, origin):
    scanner = fake_scanner(answer_always(reply(1, "stream: OK")), delay=8)
    proxy = scanning_proxy(clamav_section("127.0.0.1", port=scanner.port, scan_timeout=1))
    started = time.monotonic()
    assert get(proxy, origin, "clean.bin")[0] == 503
    assert time.monotonic() - started < 6
    wait_log(proxy, "ClamAV: no verdict within 1 seconds")
    wait_log(proxy, "refused, not scanned: the scanner gave no verdict in time")


def test_virus_name_is_escaped_on_the_page(scanning_proxy, fake_scanner, origin):
    name = "<script>alert(1)</script>"
    scanner = fake_scanner(answer_always(reply(1, f"stream: {name} FOUND")))
    proxy = scanning_proxy(clamav_section("127.0.0.1", port=scanner.port))
    status, body = get(proxy, origin, "clean.bin")
    assert status == 403
    assert b"<script>" not in body
    assert b"&lt;script&gt;alert(1)&lt;/script&gt; FOUND" in body


def test_connection_closed_by_the_scanner_in_the_pool_is_retried_once(scanning_proxy,
                                                                      fake_scanner, origin):
    # The scanner ends each session after its first scan without a word, as clamd does with an
    # idle one: the pooled connection fails, and the scan is made again on a new one.
    scanner = fake_scanner(lambda number, body: reply(1, "stream: OK") if number == 1 else None)
    proxy = scanning_proxy(clamav_section("127.0.0.1", port=scanner.port))
    for _ in range(3):
        status, body = get(proxy, origin, "clean.bin")
        assert status == 200 and md5(body) == md5(FILES["clean.bin"])
    assert scanner.sessions == 3
    assert proxy.log_text().count("scanning again on a new one") == 2
    assert "failed to check file" not in proxy.log_text()


def test_nothing_is_scanned_when_scanning_is_off(scanning_proxy, fake_scanner, origin):
    scanner = fake_scanner(answer_always(reply(1, "stream: Any.Virus FOUND")))
    proxy = scanning_proxy(clamav_section("127.0.0.1", port=scanner.port, enabled=False))
    status, body = get(proxy, origin, "infected.bin")
    assert status == 200 and body == INFECTED
    assert scanner.sessions == 0


def test_entry_template_names_the_virus_page(scanning_proxy, fake_scanner, origin):
    # The entry's page wins over the section's, which names a template that does not exist.
    scanner = fake_scanner(answer_always(reply(1, "stream: Any.Virus FOUND")))
    proxy = scanning_proxy(clamav_section("127.0.0.1", port=scanner.port, template="nosuchpage",
                                          entry_template="blocked"))
    status, body = get(proxy, origin, "clean.bin")
    assert status == 403 and b"is blocked" in body


def test_missing_virus_page_falls_back_to_the_built_in_one(scanning_proxy, fake_scanner, origin):
    scanner = fake_scanner(answer_always(reply(1, "stream: Any.Virus FOUND")))
    proxy = scanning_proxy(clamav_section("127.0.0.1", port=scanner.port, template="nosuchpage"))
    status, body = get(proxy, origin, "clean.bin")
    assert status == 403 and b"Any.Virus FOUND" in body


@pytest.mark.parametrize("idle_timeout,sessions", [(0, 3), (20, 1)])
def test_idle_timeout_zero_opens_a_connection_per_scan(scanning_proxy, fake_scanner, origin,
                                                       idle_timeout, sessions):
    scanner = fake_scanner(lambda number, body: reply(number, "stream: OK"))
    proxy = scanning_proxy(clamav_section("127.0.0.1", port=scanner.port,
                                          idle_timeout=idle_timeout))
    for _ in range(3):
        assert get(proxy, origin, "clean.bin")[0] == 200
    assert scanner.sessions == sessions


def test_parallel_scans_share_the_pool(scanning_proxy, start_clamd, origin):
    # Workers scan at once, each on its own scanner connection, and put them back for the next.
    clamd = start_clamd()
    proxy = scanning_proxy(clamav_section(clamd.socket_path))
    names = ["clean.bin", "infected.bin"] * 12
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda name: (name, get(proxy, origin, name)), names))
    for name, (status, body) in results:
        if name == "clean.bin":
            assert status == 200 and md5(body) == md5(FILES[name])
        else:
            assert status == 403 and f"{DETECTED} FOUND".encode() in body
    assert "Idle clam connection found in pool" in proxy.log_text()
    assert "failed to check file" not in proxy.log_text()


def test_idle_connections_go_on_reload_and_with_the_timer(scanning_proxy, fake_scanner, origin):
    scanner = fake_scanner(lambda number, body: reply(number, "stream: OK"))
    proxy = scanning_proxy(clamav_section("127.0.0.1", port=scanner.port, idle_timeout=2))
    removed = "ClamAV: removed 1 of 1 idle connections"
    assert get(proxy, origin, "clean.bin")[0] == 200
    os.kill(proxy.proc.pid, signal.SIGHUP)
    wait_log(proxy, removed)
    assert get(proxy, origin, "clean.bin")[0] == 200
    # The cleaning timer runs every 10 s and closes what rested for the idle time-out.
    assert wait_for(lambda: proxy.log_text().count(removed) >= 2, 15), proxy.log_text()[-2000:]
    assert scanner.sessions == 2
