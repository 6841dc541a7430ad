"""Fixtures and helpers of the HTTP proxying tests (imported by the test modules): the proxy in the foreground, nginx and the odd origin."""
import hashlib
import os
import re
import signal
import socket
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import BINARY, ROOT, assert_no_sanitizer_report, free_port, wait_for  # noqa: E402
from peers import Nginx, OddOrigin, port_open  # noqa: E402

FILES = {
    "1k.bin": os.urandom(1024),
    "1m.bin": os.urandom(1024 * 1024),
    "index.html": b"<html><body>hello</body></html>\n" * 40,
}


class Proxy:
    """The real binary in the foreground on a free loopback port, stopped by its PID."""

    def __init__(self, workdir):
        self.workdir = Path(workdir)
        self.port = free_port()
        self.log = self.workdir / "filtrella.log"
        self.proc = None
        self.extra = []
        self.replacements = []  # (old, new) texts changed in the shipped configuration
        self.config_edit = None  # then a function from the configuration text to the one used
        self.env = {}  # variables added to the proxy's environment
        self.sanitizer_noise = None  # a pattern of stderr text that is no sanitizer finding
        self.preexec = None  # run in the child before the proxy starts (resource limits)
        # The shipped cache is off unless a test asks for it: tests of other features send the
        # same URL again and count what reaches the origin or the parent.
        self.caching = False

    def start(self):
        section = self.workdir / "section.xml"
        config = self.workdir / "filtrella.xml"
        section.write_text((ROOT / "etc" / "section.xml").read_text())
        # The shipped listener is left out: the test's port comes from -L.
        text = (ROOT / "etc" / "filtrella.xml").read_text().replace("<port>3128</port>",
                                                                      "<port>-1</port>")
        if not self.caching:
            text = text.replace("<caching>true</caching>", "<caching>false</caching>")
        for old, new in self.replacements:
            assert old in text, old
            text = text.replace(old, new)
        config.write_text(self.config_edit(text) if self.config_edit else text)
        env = {**os.environ, "ASAN_OPTIONS": "detect_leaks=0",
               "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1", **self.env}
        self.proc = subprocess.Popen(
            [str(BINARY), "-f", "-L", f"127.0.0.1:{self.port}", "-c", str(config),
             "-s", str(section), "-l", str(self.log), *self.extra],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, preexec_fn=self.preexec)
        if not wait_for(lambda: port_open(self.port) or self.proc.poll() is not None, 10) \
                or self.proc.poll() is not None:
            raise RuntimeError("filtrella did not start: " + self.proc.stderr.read().decode() +
                               self.log_text()[-2000:])
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        return self.proc.returncode

    def log_text(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def url(self):
        return f"http://127.0.0.1:{self.port}"


class Proxies:
    """Proxies started one after another in numbered directories under workdir; stop_all stops
    each by its PID and fails the test on any sanitizer report."""

    def __init__(self, workdir):
        self.workdir = Path(workdir)
        self.started = []

    def start(self, replacements=(), extra=(), preexec=None, config_edit=None, env=None,
              sanitizer_noise=None):
        p = Proxy(self.workdir / f"proxy-{len(self.started)}")
        p.workdir.mkdir()
        p.replacements = list(replacements)
        p.extra = list(extra)
        p.preexec = preexec
        p.config_edit = config_edit
        p.env = dict(env or {})
        p.sanitizer_noise = sanitizer_noise
        self.started.append(p.start())
        return p

    def stop_all(self):
        for p in self.started:
            p.stop()
            stderr = p.proc.stderr.read().decode(errors="replace")
            if p.sanitizer_noise:
                stderr = re.sub(p.sanitizer_noise, "", stderr)
            assert_no_sanitizer_report(stderr)


@pytest.fixture
def proxies(workdir):
    started = Proxies(workdir)
    yield started
    started.stop_all()


@pytest.fixture
def proxy(workdir):
    p = Proxy(workdir).start()
    yield p
    p.stop()
    stderr = p.proc.stderr.read().decode(errors="replace")
    assert_no_sanitizer_report(stderr)


@pytest.fixture
def nginx(workdir):
    n = Nginx(workdir, files=FILES).start()
    yield n
    n.stop()


@pytest.fixture
def odd():
    o = OddOrigin().start()
    yield o
    o.stop()


def md5(data):
    return hashlib.md5(data).hexdigest()


def with_listener(text, address, port):
    """The configuration text with one more listening entry, for address:port."""
    entry = ("<listen><enabled>true</enabled><comment>test</comment>"
             f"<port>{port}</port><address>{address}</address></listen>")
    return text.replace("<listen>", entry + "<listen>", 1)


def connect(proxy, timeout=5):
    s = socket.create_connection(("127.0.0.1", proxy.port), timeout=timeout)
    return s


def read_response(sock, buffered=b"", head_only=False):
    """Reads one response (head, body, rest) by its framing; body None when cut short."""
    data = buffered
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None, None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(b":")
        headers[k.strip().lower().decode()] = v.strip().decode()
    if head_only or status in (204, 304) or 100 <= status < 200:
        return (status, headers), b"", rest
    if "content-length" in headers:
        length = int(headers["content-length"])
        while len(rest) < length:
            chunk = sock.recv(65536)
            if not chunk:
                return (status, headers), None, b""
            rest += chunk
        return (status, headers), rest[:length], rest[length:]
    if headers.get("transfer-encoding", "").lower() == "chunked":
        body = b""
        while True:
            while b"\r\n" not in rest:
                chunk = sock.recv(65536)
                if not chunk:
                    return (status, headers), None, b""
                rest += chunk
            line, rest = rest.split(b"\r\n", 1)
            size = int(line.split(b";")[0], 16)
            if size == 0:
                while b"\r\n\r\n" not in b"\r\n" + rest:
                    chunk = sock.recv(65536)
                    if not chunk:
                        return (status, headers), None, b""
                    rest += chunk
                trailers, rest = (b"\r\n" + rest).split(b"\r\n\r\n", 1)
                headers["_trailers"] = trailers.strip().decode()
                return (status, headers), body, rest
            while len(rest) < size + 2:
                chunk = sock.recv(65536)
                if not chunk:
                    return (status, headers), None, b""
                rest += chunk
            body += rest[:size]
            rest = rest[size + 2:]
    body = rest
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return (status, headers), body, b""
        body += chunk


def curl(proxy, url, *args, timeout=20):
    """curl through the proxy: (status, body); status 0 when no answer came."""
    r = subprocess.run(["curl", "-sS", "-x", proxy.url(), "--max-time", str(timeout), url,
                        "-o", "-", "-w", "\n%{http_code}", *args],
                       capture_output=True, timeout=timeout + 5)
    body, _, code = r.stdout.rpartition(b"\n")
    return int(code or 0), body


def closed(sock, timeout=5):
    """True when the peer closes the connection within timeout."""
    sock.settimeout(timeout)
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return True
    except (socket.timeout, TimeoutError):
        return False
    except ConnectionResetError:
        return True
