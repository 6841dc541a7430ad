"""Faults from outside: a client that vanishes in the middle of an upload, a thousand clients that
trickle a byte a second, and an event log whose disk is full. In each the proxy must let go of
what the fault holds and keep serving everyone else."""
import os
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from conftest import cpu_seconds, wait_for  # noqa: E402
from peers import LoopbackServer  # noqa: E402
from proxyfix import FILES, Proxy, connect, curl, nginx, proxy, read_response  # noqa: E402,F401


class UploadSink(LoopbackServer):
    """An origin that reads one request head and then its body until the proxy closes the
    connection; it never answers, so the only way the connection ends is the proxy's doing."""

    def __init__(self):
        super().__init__()
        self.received = []  # bytes of body per connection
        self.ended = []  # True once the proxy closed that connection

    def _client(self, conn):
        index = len(self.received)
        self.received.append(0)
        self.ended.append(False)
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    self.ended[index] = True
                    return
                data += chunk
            self.received[index] = len(data.split(b"\r\n\r\n", 1)[1])
            try:
                while chunk := conn.recv(65536):
                    self.received[index] += len(chunk)
            except OSError:
                pass
            self.ended[index] = True


def reset(sock):
    """Closes with an RST, as a client that crashed or lost its network would."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_client_vanishing_mid_upload_closes_the_origin_connection(proxy, nginx, framing):
    sink = UploadSink().start()
    try:
        s = connect(proxy)
        if framing == "length":
            head = "Content-Length: 10000000\r\n"
            piece = b"x" * 65536
        else:
            head = "Transfer-Encoding: chunked\r\n"
            piece = b"10000\r\n" + b"x" * 65536 + b"\r\n"
        s.sendall(f"POST http://127.0.0.1:{sink.port}/up HTTP/1.1\r\nHost: x\r\n{head}\r\n"
                  .encode())
        for _ in range(4):
            s.sendall(piece)
        assert wait_for(lambda: sink.received and sink.received[0] > 0, 5)
        reset(s)
        # The half-sent body can never be completed: the origin's connection is closed rather
        # than kept for someone else's request.
        assert wait_for(lambda: sink.ended[0], 10), "the origin connection outlived its client"
        assert len(sink.ended) == 1
        code, body = curl(proxy, f"http://127.0.0.1:{nginx.port}/1k.bin")
        assert (code, body) == (200, FILES["1k.bin"])
    finally:
        sink.stop()


SLOW_CLIENTS = 1000


def test_trickling_clients_do_not_delay_the_others(proxy, nginx):
    """A thousand clients each send a request line one byte a second (from addresses of their
    own, as a real crowd would) while ordinary requests keep their usual latency."""
    request = f"GET http://127.0.0.1:{nginx.port}/1k.bin HTTP/1.1\r\n".encode()
    slow = []
    for i in range(SLOW_CLIENTS):
        s = socket.socket()
        s.bind((f"127.0.{1 + i // 250}.{1 + i % 250}", 0))
        s.connect(("127.0.0.1", proxy.port))
        s.setblocking(False)
        slow.append(s)
    stop = threading.Event()

    def trickle():
        sent = 0
        while not stop.is_set() and sent < len(request):
            for s in slow:
                try:
                    s.send(request[sent:sent + 1])
                except OSError:
                    pass
            sent += 1
            stop.wait(1)

    trickler = threading.Thread(target=trickle, daemon=True)
    trickler.start()
    try:
        time.sleep(2)
        worst = 0.0
        for _ in range(30):
            started = time.monotonic()
            with connect(proxy) as s:
                s.sendall(f"GET http://127.0.0.1:{nginx.port}/1k.bin HTTP/1.1\r\nHost: x\r\n"
                          "Connection: close\r\n\r\n".encode())
                head, body, _ = read_response(s)
            worst = max(worst, time.monotonic() - started)
            assert head[0] == 200 and body == FILES["1k.bin"]
            time.sleep(0.1)
        assert worst < 1.0, f"an ordinary request waited {worst:.2f} s"
    finally:
        stop.set()
        trickler.join()
        for s in slow:
            s.close()


@pytest.fixture
def small_disk(workdir):
    """A 256 KiB tmpfs the test fills up; skipped where mounting is not allowed."""
    mount = Path(workdir) / "disk"
    mount.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0777", "tmpfs", str(mount)],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a small file system here")
    yield mount
    subprocess.run(["umount", "-l", str(mount)], capture_output=True)


def fill(mount):
    """Writes until the file system refuses another byte."""
    try:
        with open(mount / "filler", "wb") as f:
            while True:
                f.write(b"\0" * 4096)
                f.flush()
    except OSError:
        pass


def test_full_log_disk_does_not_stop_the_proxy(workdir, nginx, small_disk):
    p = Proxy(workdir)
    p.log = small_disk / "filtrella.log"
    p.extra = ["-a", str(small_disk / "access.log"), "-d", "255"]
    p.start()
    try:
        fill(small_disk)
        url = f"http://127.0.0.1:{nginx.port}/1k.bin"
        cpu_before = cpu_seconds(p.proc.pid)
        for _ in range(50):
            assert curl(p, url) == (200, FILES["1k.bin"])
        # Failing writes are dropped, not retried in a loop.
        time.sleep(1)
        assert cpu_seconds(p.proc.pid) - cpu_before < 5
        os.unlink(small_disk / "filler")
        assert curl(p, url) == (200, FILES["1k.bin"])
        assert wait_for(lambda: url.encode() in (small_disk / "access.log").read_bytes(), 5)
    finally:
        assert p.stop() == 0
        stderr = p.proc.stderr.read().decode(errors="replace")
        assert "AddressSanitizer" not in stderr and "runtime error" not in stderr, stderr
