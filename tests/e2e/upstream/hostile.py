"""Hostile upstream peers: a SOCKS 4/5 server whose replies are scripted byte for byte, and the
helpers the tests of bad server answers share (forwarding rules, raw exchanges, log lines)."""
import re
import socket
import struct
import threading
import time

from peers import accept_loop

LOG_LINE = re.compile(rb"^\d{4} \d\d \d\d \d\d:\d\d:\d\d \[\d+\] ")


def forward_rule(host, port, kind):
    """The forward section with one enabled rule sending every request through host:port."""
    rule = (f"<rule><enabled>true</enabled><proxy_host>{host}</proxy_host>"
            f"<proxy_user></proxy_user><proxy_password></proxy_password>"
            f"<proxy_port>{port}</proxy_port><forward_type>{kind}</forward_type>"
            f"<protocols>http,ftp,connect</protocols></rule>")
    return ("<forwarding>false</forwarding>", f"<forwarding>true</forwarding>{rule}")


def recv_all(sock, quiet=2.0, limit=10.0):
    """Everything the peer sends until it closes, stays quiet for `quiet` seconds, or `limit`
    seconds have passed."""
    data = b""
    sock.settimeout(quiet)
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, TimeoutError):
            break
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return data


def split_responses(data):
    """The (head, body) pairs of a stream of responses, framed as a client would frame them; the
    last body takes whatever has no framing."""
    answers = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if not sep:
            answers.append((head, b""))
            break
        fields = {}
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            fields.setdefault(name.strip().lower(), []).append(value.strip())
        status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.") else 0
        if 100 <= status < 200:
            answers.append((head, b""))
            data = rest
            continue
        if b"transfer-encoding" in fields:
            answers.append((head, rest))  # what a client would make of it is beside the point
            break
        if b"content-length" in fields:
            length = int(fields[b"content-length"][0])
            answers.append((head, rest[:length]))
            data = rest[length:]
            continue
        answers.append((head, rest))
        break
    return answers


def framing_fields(head):
    names = [line.partition(b":")[0].strip().lower() for line in head.split(b"\r\n")[1:]]
    return b"transfer-encoding" in names, b"content-length" in names


def forged_lines(log_text, marker):
    """Lines of the event log that begin with `marker`: an origin wrote them."""
    return [line for line in log_text.encode(errors="replace").split(b"\n")
            if line.startswith(marker.encode())]


class HostileSocks:
    """A SOCKS 4 and 5 server that answers with the bytes set in `socks4_reply` or
    `socks5_reply` (the whole CONNECT reply), then serves HTTP itself: every request that
    follows a reply it counts as granted gets "HTTP/1.1 200 OK" with the body "tunnel"."""

    BODY = b"tunnel"

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.socks4_reply = b"\x00\x5a" + b"\x00" * 6
        self.socks5_reply = b"\x05\x00\x00\x01" + b"\x00" * 6
        self.method_reply = b"\x05\x00"  # the SOCKS 5 method selection: no authentication
        threading.Thread(target=accept_loop, args=(self.sock, self._client), daemon=True).start()

    @staticmethod
    def _read(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise OSError("closed")
            data += chunk
        return data

    def _client(self, conn):
        try:
            with conn:
                conn.settimeout(10)
                version = self._read(conn, 1)[0]
                if version == 4:
                    self._read(conn, 7)
                    while self._read(conn, 1) != b"\0":
                        pass
                    conn.sendall(self.socks4_reply)
                else:
                    self._read(conn, self._read(conn, 1)[0])
                    conn.sendall(self.method_reply)
                    _, _, _, kind = self._read(conn, 4)
                    self._read(conn, self._read(conn, 1)[0] if kind == 3 else 4)
                    self._read(conn, 2)
                    conn.sendall(self.socks5_reply)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                             % len(self.BODY) + self.BODY)
        except OSError:
            pass

    def close(self):
        self.sock.close()


def socks5_reply(version=5, code=0, kind=1, address=b"\x7f\x00\x00\x01"):
    return bytes([version, code, 0, kind]) + address + struct.pack("!H", 1080)
