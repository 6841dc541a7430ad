"""Scanners for the virus-scanning tests: Debian's clamd in the foreground with its own
configuration and a signature database made here, and a small fake scanner whose replies the
test chooses."""
import os
import re
import signal
import struct
import subprocess
import threading
from pathlib import Path

from conftest import free_port, wait_for
from peers import LoopbackServer, port_open

SIGNATURE = "Frella.Test.Signature"
# clamd marks what a database of its own makers did not sign.
DETECTED = SIGNATURE + ".UNOFFICIAL"


def make_signature(sample, database):
    """An MD5 signature database that names sample SIGNATURE, made with sigtool."""
    line = subprocess.run(["sigtool", "--md5", str(sample)], capture_output=True, text=True,
                          check=True).stdout.strip()
    digest, size, _ = line.split(":", 2)
    database.write_text(f"{digest}:{size}:{SIGNATURE}\n")


class Clamd:
    """clamd in the foreground on a local socket and a loopback TCP port, stopped by its PID."""

    def __init__(self, workdir, sample, idle=30, stream_max="25M"):
        self.dir = Path(workdir) / f"clamd-{free_port()}"
        self.dir.mkdir()
        (self.dir / "db").mkdir()
        (self.dir / "tmp").mkdir()
        make_signature(sample, self.dir / "db" / "test.hdb")
        self.socket_path = self.dir / "clamd.sock"
        self.port = free_port()
        self.idle = idle
        self.stream_max = stream_max
        self.log = self.dir / "clamd.log"
        self.proc = None

    def config(self):
        user = "User root\n" if os.geteuid() == 0 else ""
        # The read time-outs close a session that sends no command for that long; the test's
        # scanner gives up idle connections much sooner than the default 30 s.
        return (f"Foreground yes\nDatabaseDirectory {self.dir / 'db'}\n"
                f"LocalSocket {self.socket_path}\nTCPSocket {self.port}\nTCPAddr 127.0.0.1\n"
                f"LogFile {self.log}\nLogTime yes\nTemporaryDirectory {self.dir / 'tmp'}\n"
                f"ReadTimeout {self.idle}\nCommandReadTimeout {self.idle}\n"
                f"IdleTimeout {self.idle}\nStreamMaxLength {self.stream_max}\n"
                f"SelfCheck 3600\n{user}")

    def start(self):
        conf = self.dir / "clamd.conf"
        conf.write_text(self.config())
        self.proc = subprocess.Popen(["/usr/sbin/clamd", "-c", str(conf)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        ready = wait_for(lambda: (port_open(self.port) and self.socket_path.exists())
                         or self.proc.poll() is not None, timeout=60)
        if not ready or self.proc.poll() is not None:
            self.stop()
            raise RuntimeError("clamd did not start: " + self.proc.stderr.read().decode() +
                               (self.log.read_text() if self.log.exists() else ""))
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


class FakeScanner(LoopbackServer):
    """Speaks enough of clamd's session protocol to read a stream, then answers as told.

    `answer(number, body)` gives the bytes to send for the session's command `number` (from 1)
    with the stream's body; None closes the connection without a word, and an answer that does
    not end with NUL is followed by a close. `delay` seconds pass before each answer. Sessions
    and bodies seen are counted.
    """

    def __init__(self, answer, delay=0.0):
        super().__init__()
        self.answer = answer
        self.delay = delay
        self.sessions = 0
        self.bodies = []
        self.closed = threading.Event()

    @staticmethod
    def _read(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _command(self, conn):
        data = b""
        while not data.endswith(b"\0"):
            data += self._read(conn, 1)
        return data[:-1]

    def _stream(self, conn):
        body = b""
        while True:
            (length,) = struct.unpack("!I", self._read(conn, 4))
            if length == 0:
                return body
            body += self._read(conn, length)

    def _client(self, conn):
        try:
            with conn:
                if self._command(conn) != b"zIDSESSION":
                    return
                self.sessions += 1
                number = 0
                while True:
                    if self._command(conn) != b"zINSTREAM":
                        return
                    number += 1
                    body = self._stream(conn)
                    self.bodies.append(body)
                    reply = self.answer(number, body)
                    if self.delay:
                        if self.closed.wait(self.delay):
                            return
                    if reply is None:
                        return
                    conn.sendall(reply)
                    if not reply.endswith(b"\0"):
                        return
        except (EOFError, OSError):
            return

    def stop(self):
        self.closed.set()
        super().stop()


def clamav_section(address, port=3310, enabled=True, pass_unscanned=False, scan_timeout=10,
                   stream_max="25M", idle_timeout=20, template="", entry_template=""):
    """The configuration's clamav section with these settings and one entry for every client."""
    flag = lambda value: "true" if value else "false"  # noqa: E731
    return f"""  <clamav>
    <enabled>{flag(enabled)}</enabled>
    <clamd>{address}</clamd>
    <clamd_port>{port}</clamd_port>
    <template>{template}</template>
    <pass_unscanned>{flag(pass_unscanned)}</pass_unscanned>
    <scan_timeout>{scan_timeout}</scan_timeout>
    <stream_max>{stream_max}</stream_max>
    <idle_timeout>{idle_timeout}</idle_timeout>
    <unscanned_template/>
    <clamav>
      <enabled>true</enabled>
      <comment>Every client</comment>
      <ldap_profiles/>
      <profiles/>
      <template>{entry_template}</template>
    </clamav>
  </clamav>
"""


def with_clamav(section_text, buffer=None):
    """A configuration edit putting section_text in place of the shipped clamav section, and the
    download buffer at buffer when given."""
    def edit(text):
        text, count = re.subn(r"  <clamav>\n.*?\n  </clamav>\n", lambda _: section_text, text,
                              flags=re.S)
        assert count == 1
        if buffer is not None:
            text = re.sub(r"<maxdbuffer>[^<]*</maxdbuffer>", f"<maxdbuffer>{buffer}</maxdbuffer>",
                          text)
        return text
    return edit


def reply(number, text):
    """A session reply as clamd writes it."""
    return f"{number}: {text}".encode() + b"\0"


def free_socket_path(workdir):
    return str(Path(workdir) / f"nothing-{free_port()}.sock")


def dead_port():
    """A loopback port with no listener (closed right after the kernel gave it out)."""
    port = free_port()
    assert not port_open(port)
    return port

