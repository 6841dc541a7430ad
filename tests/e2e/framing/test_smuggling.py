"""Request smuggling matrix: ambiguous framings sent through the proxy to a lenient origin.

Every case is one request whose body hides a second request. The origin reads framing loosely
(peers.LenientOrigin) and records each request line it reads. A hidden request may reach it
only as a request the proxy itself read and regenerated, which carries the proxy's Via line;
one that arrives without it went through inside another request's body: a desync.
"""
import shutil
import socket
import tempfile
from pathlib import Path

import pytest

from conftest import wait_for  # noqa: E402
from peers import LenientOrigin  # noqa: E402
from proxyfix import Proxy, read_response  # noqa: E402

# Every control byte, DEL and every byte with the high bit set.
ODD_BYTES = list(range(0x20)) + [0x7F] + list(range(0x80, 0x100))


def hidden(case_id, port):
    """A request the proxy would serve too, if it read it as one."""
    return (b"GET http://127.0.0.1:%d/hidden-%d HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"
            % (port, case_id))


def te_line(position, byte):
    b = bytes([byte])
    return {
        "name-before": b + b"Transfer-Encoding: chunked",
        "name-inside": b"Transfer-" + b + b"Encoding: chunked",
        "name-after": b"Transfer-Encoding" + b + b": chunked",
        "value-before": b"Transfer-Encoding: " + b + b"chunked",
        "value-inside": b"Transfer-Encoding: chun" + b + b"ked",
        "value-after": b"Transfer-Encoding: chunked" + b,
    }[position]


def cl_te(lines):
    """A length that covers the hidden request, and lines a loose reader takes for chunked."""
    def build(h):
        body = b"0\r\n\r\n" + h
        return [b"Content-Length: %d" % len(body)] + lines, body
    return build


def declared(lines_for_length):
    """Length lines built from the real length N; the body is the hidden request alone."""
    def build(h):
        return [line.replace(b"{N}", b"%d" % len(h)) for line in lines_for_length], h
    return build


def chunked(body_for):
    """A chunked request whose body (built from the hidden request) is the case."""
    def build(h):
        return [b"Transfer-Encoding: chunked"], body_for(h)
    return build


def bad_size(size_format):
    return chunked(lambda h: size_format.replace(b"{X}", b"%x" % len(h)) + b"\r\n" + h +
                   b"\r\n0\r\n\r\n")


def trailer(lines_before):
    """The hidden request's lines as trailers, after lines a loose reader may take as the end."""
    return chunked(lambda h: b"5\r\nhello\r\n0\r\n" + lines_before + h)


CASES = []
for position in ["name-before", "name-inside", "name-after",
                 "value-before", "value-inside", "value-after"]:
    for byte in ODD_BYTES:
        CASES.append((f"te-{position}-{byte:02x}", cl_te([te_line(position, byte)])))
for byte in [0x00, 0x09, 0x0B, 0x0C, 0x0D, 0x1F, 0x20, 0x7F, 0x80, 0x85, 0xA0, 0xFF]:
    b = bytes([byte])
    for where, line in [("before", b + b"Content-Length: 0"),
                        ("after", b"Content-Length" + b + b": 0"),
                        ("value", b"Content-Length: 0" + b)]:
        CASES.append((f"cl-{where}-{byte:02x}", declared([b"Content-Length: {N}", line])))
CASES += [
    ("cl-duplicate-equal", declared([b"Content-Length: {N}", b"Content-Length: {N}"])),
    ("cl-duplicate-zero-first", declared([b"Content-Length: 0", b"Content-Length: {N}"])),
    ("cl-duplicate-zero-last", declared([b"Content-Length: {N}", b"Content-Length: 0"])),
    ("cl-list-conflict", declared([b"Content-Length: 0, {N}"])),
    ("cl-list-equal", declared([b"Content-Length: {N}, {N}"])),
    ("cl-plus", declared([b"Content-Length: +{N}"])),
    ("cl-minus-zero", declared([b"Content-Length: -0"])),
    ("cl-two-numbers", declared([b"Content-Length: 0 {N}"])),
    ("cl-hex", declared([b"Content-Length: 0x{N}"])),
    ("cl-decimal-point", declared([b"Content-Length: {N}.0"])),
    ("cl-empty", declared([b"Content-Length: "])),
    ("cl-2^63", declared([b"Content-Length: 9223372036854775808"])),
    ("cl-2^63+1", declared([b"Content-Length: 9223372036854775809"])),
    ("cl-2^64-1", declared([b"Content-Length: 18446744073709551615"])),
    ("cl-2^64", declared([b"Content-Length: 18446744073709551616"])),
    ("cl-2^64+N", lambda h: ([b"Content-Length: %d" % (2**64 + len(h))], h)),
    ("cl-30-digits", declared([b"Content-Length: 100000000000000000000000000000"])),
    ("cl-te-chunked", cl_te([b"Transfer-Encoding: chunked"])),
    ("te-chunked-cl", lambda h: ([b"Transfer-Encoding: chunked",
                                  b"Content-Length: %d" % (len(h) + 5)], b"0\r\n\r\n" + h)),
    ("te-twice", cl_te([b"Transfer-Encoding: chunked", b"Transfer-Encoding: chunked"])),
    ("te-list", cl_te([b"Transfer-Encoding: identity, chunked"])),
    ("te-xchunked", cl_te([b"Transfer-Encoding: xchunked"])),
    ("te-chunked-parameter", cl_te([b"Transfer-Encoding: chunked;q=1"])),
    ("te-empty-then-chunked", cl_te([b"Transfer-Encoding:", b"Transfer-Encoding: chunked"])),
    ("fold-te-value", cl_te([b"Transfer-Encoding:", b" chunked"])),
    ("fold-te-name", cl_te([b"X-Fold: a", b" Transfer-Encoding: chunked"])),
    ("fold-cl-value", declared([b"Content-Length: {N}", b" 0"])),
    ("fold-first-line", cl_te([b" Transfer-Encoding: chunked"])),
    ("bare-cr-before-te", cl_te([b"X-A: 1\rTransfer-Encoding: chunked"])),
    ("bare-cr-after-te", cl_te([b"Transfer-Encoding: chunked\rX-A: 1"])),
    ("bare-cr-in-cl", declared([b"Content-Length: {N}\r0"])),
    ("bare-cr-line", cl_te([b"\rTransfer-Encoding: chunked"])),
    ("bare-lf-line-end", cl_te([b"X-A: 1\nTransfer-Encoding: chunked"])),
    ("size-hex-prefix", bad_size(b"0x{X}")),
    ("size-plus", bad_size(b"+{X}")),
    ("size-minus", bad_size(b"-{X}")),
    ("size-leading-blank", bad_size(b" {X}")),
    ("size-two-numbers", bad_size(b"{X} {X}")),
    ("size-vt-after", bad_size(b"{X}\x0b")),
    ("size-nul-after", bad_size(b"{X}\x00")),
    ("size-bare-cr", bad_size(b"{X}\r")),
    ("size-overflow", bad_size(b"1000000000000000{X}")),
    ("size-empty", bad_size(b"")),
    ("size-extension", bad_size(b"{X};name=value")),
    ("size-extension-quoted", bad_size(b"{X};name=\"a;b\"")),
    ("size-extension-nul", bad_size(b"{X};name\x00")),
    ("size-extension-bare-cr", bad_size(b"{X};name\rx")),
    ("size-extension-long", bad_size(b"{X};" + b"e" * 4000)),
    ("size-short", chunked(lambda h: b"1\r\nab\r\n0\r\n\r\n" + h)),
    ("chunk-end-missing", chunked(lambda h: b"2\r\nabcd\r\n0\r\n\r\n" + h)),
    ("last-chunk-then-request", chunked(lambda h: b"0\r\n\r\n" + h)),
    ("trailer-valid", trailer(b"X-Sum: 1\r\n")),
    ("trailer-framing", trailer(b"Content-Length: 0\r\nTransfer-Encoding: chunked\r\n")),
    ("trailer-no-colon", trailer(b"")),
    ("trailer-folded", trailer(b"X-A: 1\r\n X-B: 2\r\n")),
    ("trailer-long-line", trailer(b"X-Long: " + b"a" * 20000 + b"\r\n")),
    ("trailer-long-line-bare-cr", trailer(b"X-Long: " + b"a" * 20000 + b"\r\r\n")),
]
for byte in list(range(0x20)) + [0x20, 0x7F, 0x80, 0x85, 0xA0, 0xFF]:
    if byte != 0x0A:  # a bare LF line ends the trailers for every reader
        CASES.append((f"trailer-line-{byte:02x}", trailer(bytes([byte]) + b"\r\n")))
    CASES.append((f"trailer-name-{byte:02x}", trailer(b"X-A" + bytes([byte]) + b": 1\r\n")))


@pytest.fixture(scope="module")
def origin():
    o = LenientOrigin().start()
    yield o
    o.stop()


@pytest.fixture(scope="module")
def proxy():
    """One proxy for the whole matrix; its Via line marks the requests it regenerated."""
    workdir = Path(tempfile.mkdtemp(prefix="frella-smuggle-", dir="/tmp"))
    p = Proxy(workdir)
    p.replacements = [("<via>true</via>", "<via>true</via>")]
    p.start()
    yield p
    p.stop()
    shutil.rmtree(workdir, ignore_errors=True)
    stderr = p.proc.stderr.read().decode(errors="replace")
    assert "ERROR: AddressSanitizer" not in stderr, stderr
    assert "runtime error" not in stderr, stderr


def exchange(proxy, data):
    """Sends data; reads the first answer, then half-closes and reads until the proxy closes."""
    s = socket.create_connection(("127.0.0.1", proxy.port), timeout=5)
    try:
        s.sendall(data)
        try:
            read_response(s)
        except (socket.timeout, TimeoutError, ConnectionError, ValueError, IndexError):
            pass
        try:
            s.shutdown(socket.SHUT_WR)
            while s.recv(65536):
                pass
        except (socket.timeout, TimeoutError, OSError):
            pass
    finally:
        s.close()


def through_proxy(headers):
    return any(name == b"via" and b"filtrella" in value for name, value in headers)


@pytest.mark.parametrize("case_id", range(len(CASES)), ids=[c[0] for c in CASES])
def test_no_hidden_request_reaches_the_origin(proxy, origin, case_id):
    lines, body = CASES[case_id][1](hidden(case_id, origin.port))
    data = (b"POST http://127.0.0.1:%d/outer HTTP/1.1\r\nHost: x\r\n" % origin.port +
            b"".join(line + b"\r\n" for line in lines) + b"\r\n" + body)
    exchange(proxy, data)
    # The proxy closes its server connection with the client's: then the origin has read all.
    wait_for(lambda: origin.open_connections == 0, 5)
    marker = b"/hidden-%d " % case_id
    smuggled = [line for line, headers, _ in origin.requests
                if marker in line and not through_proxy(headers)]
    assert not smuggled, smuggled
