"""Test peers started on free loopback ports: nginx as origin and a small origin for odd answers.

Each peer gets its own temporary configuration, is waited for until it answers, and is stopped
by its PID when the test is done.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

from conftest import free_port, wait_for


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host.strip("[]"), port), timeout=0.2) as s:
            # With nobody listening, a connection whose ephemeral port happens to be the port
            # asked for connects to itself: that is no listener.
            return s.getsockname() != s.getpeername()
    except OSError:
        return False


def accept_loop(sock, handler, stopping=lambda: False):
    """Serves every connection sock accepts on a thread of its own until sock is closed."""
    while not stopping():
        try:
            conn, _ = sock.accept()
        except OSError:
            return
        threading.Thread(target=handler, args=(conn,), daemon=True).start()


class Nginx:
    """nginx serving a directory of generated files (one worker, access log off)."""

    def __init__(self, workdir, files=None, tls=None, host="127.0.0.1", port=None):
        self.dir = Path(workdir) / f"nginx-{free_port()}"
        self.root = self.dir / "html"
        self.root.mkdir(parents=True)
        for name, data in (files or {}).items():
            path = self.root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
        self.host = host
        self.port = port or free_port()
        self.tls = tls  # (certificate, key) for a TLS listener
        self.proc = None

    def config(self):
        temp = self.dir / "tmp"
        temp.mkdir(exist_ok=True)
        listen = f"{self.host}:{self.port}"
        tls = ""
        if self.tls:
            listen += " ssl"
            tls = f"ssl_certificate {self.tls[0]}; ssl_certificate_key {self.tls[1]};"
        # As root the workers would drop to nobody, who cannot read a private temp directory.
        user = "user root;" if os.geteuid() == 0 else ""
        return f"""
{user}
worker_processes 1;
daemon off;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    keepalive_requests 1000000;
    default_type application/octet-stream;
    types {{ text/html html; text/plain txt; }}
    server {{
        listen {listen};
        {tls}
        root {self.root};
    }}
}}
"""

    def start(self):
        conf = self.dir / "nginx.conf"
        conf.write_text(self.config())
        self.proc = subprocess.Popen(["/usr/sbin/nginx", "-c", str(conf), "-p", str(self.dir)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: port_open(self.port, self.host), timeout=10):
            self.stop()
            raise RuntimeError("nginx did not start: " +
                               (self.dir / "error.log").read_text(errors="replace"))
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class LoopbackServer:
    """A listening socket on a loopback port the kernel chose, served by accept_loop in a thread
    until stop()."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.stopping = False

    def start(self):
        threading.Thread(target=accept_loop, args=(self.sock, self._client,
                                                   lambda: self.stopping), daemon=True).start()
        return self

    def stop(self):
        self.stopping = True
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
        except OSError:
            pass
        self.sock.close()


class OddOrigin(LoopbackServer):
    """A raw-socket origin whose answers are chosen by path, for framing the others get right.

    Each handler receives the request head (bytes), the request body (bytes) and the socket,
    and writes whatever it likes. Requests are logged in `self.requests`.
    """

    def __init__(self):
        super().__init__()
        self.requests = []
        self.handlers = {}

    def route(self, path, handler):
        self.handlers[path] = handler
        return self

    @staticmethod
    def read_request(conn, buffered=b""):
        data = buffered
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return None, b"", b""
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        headers = {}
        for line in head.split(b"\r\n")[1:]:
            if b":" in line:
                k, v = line.split(b":", 1)
                headers[k.strip().lower()] = v.strip()
        body = b""
        if b"content-length" in headers:
            length = int(headers[b"content-length"])
            while len(rest) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                rest += chunk
            body, rest = rest[:length], rest[length:]
        elif headers.get(b"transfer-encoding", b"").lower() == b"chunked":
            while True:
                while b"\r\n" not in rest:
                    rest += conn.recv(65536)
                size_line, rest = rest.split(b"\r\n", 1)
                size = int(size_line.split(b";")[0], 16)
                while len(rest) < size + 2:
                    rest += conn.recv(65536)
                body += rest[:size]
                rest = rest[size + 2:]
                if size == 0:
                    break
        return head, body, rest

    def _client(self, conn):
        buffered = b""
        try:
            while True:
                head, body, buffered = self.read_request(conn, buffered)
                if head is None:
                    return
                self.requests.append((head, body))
                path = head.split(b" ")[1].decode()
                path = "/" + path.split("://", 1)[-1].split("/", 1)[-1] if "://" in path else path
                handler = self.handlers.get(path.split("?")[0])
                if handler is None:
                    conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                    continue
                if handler(head, body, conn) == "close":
                    return
        except OSError:
            return
        finally:
            conn.close()


class LenientOrigin(LoopbackServer):
    """An origin that reads framing as loosely as careless servers do, to show request smuggling.

    Lines end at LF, at CR LF or at a bare CR. A line holding only blanks, control bytes and
    bytes above 0x7E ends a head or a trailer section; a line that starts with a blank continues
    the one before. Names and values keep only their printable bytes and are compared without
    case. A Transfer-Encoding that mentions chunked wins over Content-Length; the first
    Content-Length counts, read as its first digits in 64-bit arithmetic that wraps (a length
    that comes out negative means no body). A chunk size is the hexadecimal digits its line
    starts with. Every request read is recorded as [request line, [(name, value)], trailers]
    (trailers, as (name, value), once its body was read whole) and answered 200 with a body of
    2 bytes.
    """

    def __init__(self):
        super().__init__()
        self.requests = []
        self.open_connections = 0
        self.lock = threading.Lock()

    @staticmethod
    def printable(data):
        return bytes(c for c in data if 0x21 <= c <= 0x7E).lower()

    class _Stream:
        def __init__(self, conn):
            self.conn, self.buf = conn, b""

        def _fill(self):
            chunk = self.conn.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk

        def line(self):
            while True:
                ends = [i for i in (self.buf.find(b"\n"), self.buf.find(b"\r")) if i >= 0]
                # A CR at the end of what arrived may be the first half of CR LF.
                if ends and not (min(ends) == len(self.buf) - 1 and self.buf.endswith(b"\r")):
                    break
                self._fill()
            end = min(ends)
            width = 2 if self.buf[end:end + 2] == b"\r\n" else 1
            line, self.buf = self.buf[:end], self.buf[end + width:]
            return line

        def take(self, n):
            while len(self.buf) < n:
                self._fill()
            data, self.buf = self.buf[:n], self.buf[n:]
            return data

    def _fields(self, stream):
        """The lines up to a loosely empty one, folded lines joined, as (name, value)."""
        fields = []
        while True:
            line = stream.line()
            if not self.printable(line):
                return fields
            if line[:1] in (b" ", b"\t") and fields:
                fields[-1] = (fields[-1][0], fields[-1][1] + self.printable(line))
                continue
            name, _, value = line.partition(b":")
            fields.append((self.printable(name), self.printable(value)))

    def _body(self, stream, fields):
        """Reads the body; returns the trailer fields."""
        if any(name == b"transfer-encoding" and b"chunked" in value for name, value in fields):
            while True:
                digits = re.match(rb"[0-9a-fA-F]*", stream.line().strip()).group(0)
                size = int(digits, 16) if digits else 0
                if size == 0:
                    return self._fields(stream)
                stream.take(size)
                stream.line()
        lengths = [re.search(rb"\d+", value) for name, value in fields
                   if name == b"content-length"]
        if lengths and lengths[0]:
            length = int(lengths[0].group(0)) % 2**64
            if length < 2**63:
                stream.take(length)
        return []

    def _client(self, conn):
        with self.lock:
            self.open_connections += 1
        stream = self._Stream(conn)
        conn.settimeout(15)
        try:
            while True:
                line = stream.line()
                if not self.printable(line):
                    continue
                record = [line, self._fields(stream), None]
                with self.lock:
                    self.requests.append(record)
                record[2] = self._body(stream, record[1])
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        except (EOFError, OSError):
            pass
        finally:
            conn.close()
            with self.lock:
                self.open_connections -= 1


class Microsocks:
    """microsocks, a SOCKS 5 server, with or without a user name and password."""

    def __init__(self, user=None, password=None):
        self.port = free_port()
        self.user, self.password = user, password
        self.proc = None

    def start(self):
        args = ["/usr/bin/microsocks", "-i", "127.0.0.1", "-p", str(self.port)]
        if self.user:
            args += ["-u", self.user, "-P", self.password]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: port_open(self.port), timeout=10):
            self.stop()
            raise RuntimeError("microsocks did not start")
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=5)


class Dante:
    """danted, which speaks SOCKS 4 and 5, without authentication."""

    def __init__(self, workdir):
        self.dir = Path(workdir) / f"dante-{free_port()}"
        self.dir.mkdir(parents=True)
        self.port = free_port()
        self.proc = None

    def start(self):
        conf = self.dir / "danted.conf"
        conf.write_text(f"""
logoutput: {self.dir}/danted.log
internal: 127.0.0.1 port = {self.port}
external: 127.0.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}
socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }}
""")
        self.proc = subprocess.Popen(["/usr/sbin/danted", "-f", str(conf), "-N", "1",
                                      "-p", str(self.dir / "danted.pid")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: port_open(self.port), timeout=10):
            self.stop()
            raise RuntimeError("danted did not start")
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class EchoServer:
    """socat echoing every connection back, for tunnels."""

    def __init__(self):
        self.port = free_port()
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(
            ["/usr/bin/socat", f"TCP-LISTEN:{self.port},bind=127.0.0.1,reuseaddr,fork",
             "EXEC:/bin/cat"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: port_open(self.port), timeout=10):
            self.stop()
            raise RuntimeError("socat did not start")
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=5)


class Squid:
    """squid as an HTTP parent proxy that lets everything through (no cache, no logs)."""

    host = "127.0.0.1"

    def __init__(self, workdir):
        self.dir = Path(workdir) / f"squid-{free_port()}"
        self.dir.mkdir(parents=True)
        os.chmod(self.dir, 0o777)
        self.port = free_port()
        self.proc = None
        self.access_rules = "http_access allow all"  # squid.conf lines that admit clients

    def config(self):
        """The squid.conf lines of this kind of squid, besides the port and the run files."""
        return f"{self.access_rules}\ncache deny all\ncache_mem 8 MB\naccess_log none"

    def start(self):
        conf = self.dir / "squid.conf"
        user = "cache_effective_user nobody" if os.geteuid() == 0 else ""
        conf.write_text(f"""
http_port {self.host}:{self.port}
{self.config()}
cache_log {self.dir}/cache.log
pid_filename {self.dir}/squid.pid
coredump_dir {self.dir}
shutdown_lifetime 0 seconds
dns_nameservers 127.0.0.1
{user}
""")
        # A service name of its own keeps its shared-memory segments apart from other squids.
        self.proc = subprocess.Popen(["/usr/sbin/squid", "-N", "-n", f"frella{self.port}",
                                      "-f", str(conf)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: port_open(self.port, self.host) or self.proc.poll() is not None,
                        timeout=15) or self.proc.poll() is not None:
            self.stop()
            raise RuntimeError("squid did not start")
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
