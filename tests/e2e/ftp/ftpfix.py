"""Fixtures of the FTP gateway tests: pyftpdlib and vsftpd on loopback ports with their own
files, and the proxy with caching and an access log."""
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import ROOT, assert_no_sanitizer_report, free_port, wait_for  # noqa: F401
from peers import LoopbackServer, port_open
from proxyfix import Proxies, Proxy, curl  # noqa: F401

HERE = Path(__file__).resolve().parent
SCRIPT = '"><script>'
FILES = {
    "pub/hello.txt": b"hello over ftp\n" * 100,
    "pub/big.bin": os.urandom(2 * 1024 * 1024 + 13),
    "pub/name with spaces.txt": b"spaces\n",
    f"pub/{SCRIPT}": b"not a script\n",
    "pub/keep.txt": b"keep me\n",
    "pub/sub/inner.txt": b"inner\n",
    "private/alice.txt": b"for alice only\n",
}


def populate(root):
    for name, data in FILES.items():
        path = Path(root) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    os.symlink("hello.txt", Path(root) / "pub" / "link.txt")


class Server:
    """A server process on a free loopback port, stopped by its PID."""

    def __init__(self, workdir, name):
        self.workdir = Path(workdir) / name
        self.root = self.workdir / "root"
        self.root.mkdir(parents=True)
        populate(self.root)
        self.port = free_port()
        self.proc = None

    def start(self, argv):
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL,
                                     stderr=open(self.workdir / "server.log", "wb"))
        if not wait_for(lambda: port_open(self.port, self.address) or self.proc.poll() is not None,
                        10) \
                or self.proc.poll() is not None:
            raise RuntimeError(f"{argv[0]} did not start: " + self.log())
        return self

    def log(self):
        return (self.workdir / "server.log").read_text(errors="replace")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=5)

    address = "127.0.0.1"

    def url(self, path, user=""):
        return f"ftp://{user}{self.address}:{self.port}{path}"


class Pyftpd(Server):
    def __init__(self, workdir, *flags):
        super().__init__(workdir, "pyftpd-" + "-".join(flags or ("plain",)))
        self.flags = flags
        self.address = next((f[3:] for f in flags if f.startswith("at=")), "127.0.0.1")

    def start(self):
        return super().start(["/usr/bin/python3", str(HERE / "ftpd.py"), str(self.port),
                              str(self.root), *self.flags])

    def sessions(self):
        """Logins the server has taken so far (the start-up check connects without one)."""
        return self.log().count(" logged in.")


class Vsftpd(Server):
    """vsftpd, unprivileged: it stays the user that started it and serves anonymous users."""

    def __init__(self, workdir):
        super().__init__(workdir, "vsftpd")

    def start(self):
        empty = self.workdir / "empty"
        empty.mkdir()
        config = self.workdir / "vsftpd.conf"
        config.write_text(
            f"listen=YES\nlisten_address=127.0.0.1\nlisten_port={self.port}\nbackground=NO\n"
            "run_as_launching_user=YES\nanonymous_enable=YES\nno_anon_password=YES\n"
            f"anon_root={self.root}\nlocal_enable=NO\nwrite_enable=NO\nseccomp_sandbox=NO\n"
            f"xferlog_enable=NO\nsecure_chroot_dir={empty}\npasv_address=127.0.0.1\n")
        return super().start(["/usr/sbin/vsftpd", str(config)])

    def url(self, path, user=""):
        # Started unprivileged, vsftpd cannot change its root: paths are the real ones.
        return super().url(str(self.root) + path, user)


class FtpProxy(Proxy):
    """The proxy with caching and an access log."""

    def __init__(self, workdir):
        super().__init__(workdir)
        self.access = self.workdir / "access.log"
        self.extra = ["-a", str(self.access)]
        self.caching = True
        # Dates are GMT whatever the proxy's zone.
        self.env = {"TZ": "Europe/Berlin"}

    def records(self, count):
        """The access-log records as (code, status, url), once there are count of them."""
        def read():
            if not self.access.exists():
                return []
            lines = self.access.read_text(errors="replace").splitlines()
            return [line.split() for line in lines if line and not line.startswith("#")]
        wait_for(lambda: len(read()) >= count, 5)
        return [(f[3].split("/")[0], f[3].split("/")[1], f[6]) for f in read() if len(f) > 6]


class FtpProxies(Proxies):
    """Proxies (with caching and an access log) started one after another."""

    def start(self, replacements=(), extra=(), config_edit=None):
        p = FtpProxy(self.workdir / f"proxy-{len(self.started)}")
        p.workdir.mkdir()
        p.replacements = list(replacements)
        p.extra += list(extra)
        p.config_edit = config_edit
        self.started.append(p.start())
        return p


@pytest.fixture
def fproxies(workdir):
    started = FtpProxies(workdir)
    yield started
    started.stop_all()


# The shipped local entry's rights with the URL commands that the listing's actions need.
WITH_COMMANDS = ("<access_flags>proxy,transparent,hostheader,connect</access_flags>",
                 "<access_flags>proxy,transparent,hostheader,connect,urlcommands</access_flags>")


@pytest.fixture
def fproxy(fproxies):
    return fproxies.start([WITH_COMMANDS])


def served(server):
    server.start()
    yield server
    server.stop()


@pytest.fixture
def pyftpd(workdir):
    yield from served(Pyftpd(workdir))


@pytest.fixture
def vsftpd(workdir):
    yield from served(Vsftpd(workdir))


def fetch(proxy, url, *args):
    """curl through the proxy: (status, headers, body)."""
    r = subprocess.run(["curl", "-sS", "-x", proxy.url(), "--max-time", "20", "-D", "-", url,
                        *args], capture_output=True, timeout=30)
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0].startswith("HTTP/") else 0
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


class ScriptedServer(LoopbackServer):
    """A scripted FTP server, active mode only, with a chosen greeting and answer to USER. For
    every LIST and RETR it first connects to the client's data port from another loopback
    address (127.0.0.2) and sends FOREIGN, then from its own address with the real data."""

    LISTING = b"-rw-r--r-- 1 ftp ftp 4 Jan  1  2024 f.txt\r\n"
    SIZE = b"213 4"

    def __init__(self, greeting=b"220 ready", user_reply=b"331 pass"):
        super().__init__()
        self.greeting = greeting
        self.user_reply = user_reply

    def _client(self, conn):
        try:
            self._serve(conn.makefile("rwb", buffering=0))
        except OSError:
            pass
        conn.close()

    def _serve(self, f):
        f.write(self.greeting + b"\r\n")
        port = None
        for raw in f:
            verb, _, arg = raw.decode().strip().partition(" ")
            verb = verb.upper()
            if verb == "PORT":
                n = [int(x) for x in arg.split(",")]
                port = n[4] * 256 + n[5]
            if verb in ("LIST", "RETR"):
                f.write(b"150 here it comes\r\n")
                self._send(("127.0.0.2", 0), port, b"FOREIGN")
                self._send(("127.0.0.1", 0), port, self.LISTING if verb == "LIST" else b"GOOD")
            replies = {"USER": self.user_reply, "PASS": b"230 in", "TYPE": b"200 ok",
                       "PORT": b"200 ok", "SIZE": self.SIZE, "LIST": b"226 done",
                       "RETR": b"226 done",
                       "CWD": b"550 no" if arg.endswith(".txt") else b"250 ok"}
            f.write(replies.get(verb, b"502 no") + b"\r\n")

    def _send(self, source, port, data):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2,
                                          source_address=source) as s:
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
                s.recv(1)  # until the proxy closes it
        except OSError:
            pass


class TricklingServer(ScriptedServer):
    """A scripted server that keeps a read of the proxy busy for a minute at most: "reply" sends
    one line of a greeting that never ends each second, "listing" a directory listing and "file"
    a file of a thousand bytes one byte a second."""

    SIZE = b"213 1000"

    def __init__(self, what):
        super().__init__()
        self.what = what

    def _serve(self, f):
        if self.what != "reply":
            super()._serve(f)
            return
        for _ in range(60):
            f.write(b"220-x\r\n")
            time.sleep(1)

    def _send(self, source, port, data):
        if source[0] != "127.0.0.1":
            return
        if (data == self.LISTING) != (self.what == "listing"):
            super()._send(source, port, data)
            return
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2,
                                          source_address=source) as s:
                for _ in range(60):
                    s.sendall(b"x")
                    time.sleep(1)
        except OSError:
            pass
