"""A small authentication service for the NTLM tests: it answers a type 1 message with a type 2
challenge (407) and a type 3 message with the user name it carries (200), as the domain's
service would once it verified the response. `mode` makes it misbehave on purpose."""
import base64
import socket
import struct
import threading

from peers import LoopbackServer  # noqa: E402

CHALLENGE = (b"NTLMSSP\0" + struct.pack("<I", 2) + struct.pack("<HHI", 0, 0, 48)
             + struct.pack("<I", 0x00088205) + b"\x01\x23\x45\x67\x89\xab\xcd\xef"
             + b"\0" * 8 + struct.pack("<HHI", 0, 0, 48))


def type3_user(message):
    flags = struct.unpack_from("<I", message, 60)[0] if len(message) >= 64 else 0
    length, _, offset = struct.unpack_from("<HHI", message, 36)
    raw = message[offset:offset + length]
    return raw.decode("utf-16-le") if flags & 1 else raw.decode("latin-1")


class AuthService(LoopbackServer):
    def __init__(self):
        super().__init__()
        self.mode = "good"
        self.forwarded = []  # the X-Forwarded-For of every request
        self.location = ""  # the user's DN and groups ("dn;groups") sent with an admission

    def answer(self, authorization):
        scheme, _, token = authorization.partition(" ")
        message = base64.b64decode(token) if token else b""
        kind = struct.unpack_from("<I", message, 8)[0] if len(message) >= 12 else 0
        if self.mode == "admit-anyone":
            return "200 OK", "Proxy-Authenticate: \r\n"
        if self.mode == "forged-user":
            return "200 OK", "Proxy-Authenticate: bad\x01user\r\n"
        if self.mode == "huge-challenge":
            return "407 Auth", "Proxy-Authenticate: NTLM " + "A" * 200_000 + "\r\n"
        if kind == 1:
            return "407 Auth", ("Proxy-Authenticate: NTLM "
                                + base64.b64encode(CHALLENGE).decode() + "\r\n")
        if kind == 3:
            return "200 OK", (f"Proxy-Authenticate: {type3_user(message)}\r\n"
                              f"Location: {self.location}\r\n")
        return "403 No", ""

    def _client(self, conn):
        with conn:
            data = b""
            while True:
                while b"\r\n\r\n" not in data:
                    try:
                        chunk = conn.recv(65536)
                    except OSError:
                        return
                    if not chunk:
                        return
                    data += chunk
                head, data = data.split(b"\r\n\r\n", 1)
                fields = {}
                for line in head.decode("latin-1").split("\r\n")[1:]:
                    name, _, value = line.partition(":")
                    fields[name.strip().lower()] = value.strip()
                self.forwarded.append(fields.get("x-forwarded-for"))
                status, extra = self.answer(fields.get("proxy-authorization", ""))
                conn.sendall(f"HTTP/1.1 {status}\r\n{extra}Content-Length: 4\r\n\r\nbody"
                             .encode("latin-1"))
