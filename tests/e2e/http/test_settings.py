"""The general settings of the configuration change what the proxy sends on."""
from proxyfix import Proxy, connect, read_response  # noqa: F401
from peers import OddOrigin


def echo_headers(head, body, conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(head), head))


def test_via_and_x_forwarded_for_follow_the_configuration(workdir):
    origin = OddOrigin().route("/h", echo_headers).start()
    default = Proxy(workdir).start()
    changed = Proxy(workdir)
    try:
        s = connect(default)
        s.sendall(f"GET http://127.0.0.1:{origin.port}/h HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        (status, _), seen, _ = read_response(s)
        assert status == 200
        assert b"\r\nVia: " in seen and b"X-Forwarded-For" not in seen
    finally:
        default.stop()
    changed.replacements = [("<xforwardedfor>false</xforwardedfor>",
                             "<xforwardedfor>true</xforwardedfor>"),
                            ("<via>true</via>", "<via>false</via>")]
    changed.start()
    try:
        s = connect(changed)
        s.sendall(f"GET http://127.0.0.1:{origin.port}/h HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        (status, _), seen, _ = read_response(s)
        assert status == 200
        assert b"\r\nX-Forwarded-For: 127.0.0.1" in seen and b"\r\nVia: " not in seen
    finally:
        changed.stop()
        origin.stop()


def test_connect_ports_follow_the_configuration(workdir):
    echo = OddOrigin().start()  # any listener: the CONNECT must be refused before it is used
    proxy = Proxy(workdir).start()
    try:
        s = connect(proxy)
        s.sendall(f"CONNECT 127.0.0.1:{echo.port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        (status, _), _, _ = read_response(s, head_only=True)
        assert status != 200
    finally:
        proxy.stop()
    proxy = Proxy(workdir)
    proxy.replacements = [("<cportrange>443</cportrange>",
                           f"<cportrange>443,{echo.port}</cportrange>")]
    proxy.start()
    try:
        s = connect(proxy)
        s.sendall(f"CONNECT 127.0.0.1:{echo.port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        (status, _), _, _ = read_response(s, head_only=True)
        assert status == 200
    finally:
        proxy.stop()
        echo.stop()
