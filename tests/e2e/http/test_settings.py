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


def test_connect_ports_fail_closed_without_a_general_entry(workdir):
    """No general entry applies to the client: no CONNECT port is allowed, none is open."""
    import re
    echo = OddOrigin().start()
    proxy = Proxy(workdir)
    proxy.config_edit = lambda text: re.sub(r"(<general>.*?)<entry>.*?</entry>", r"\1", text,
                                            count=1, flags=re.S)
    proxy.start()
    try:
        for port in (443, echo.port):
            s = connect(proxy)
            s.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            (status, _), _, _ = read_response(s, head_only=True)
            assert status == 403, port
            s.close()
    finally:
        proxy.stop()
        echo.stop()


def test_outgoing_address_follows_the_network_settings(workdir):
    import socket
    import threading
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    seen = {}

    def serve():
        conn, peer = listener.accept()
        seen["peer"] = peer[0]
        conn.recv(65536)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        conn.close()

    threading.Thread(target=serve, daemon=True).start()
    proxy = Proxy(workdir)
    proxy.replacements = [("</network>", "<interface><enabled>true</enabled><comment/>"
                           "<ldap_profiles/><profiles/><address>127.0.0.2</address>"
                           "</interface></network>")]
    proxy.start()
    try:
        s = connect(proxy)
        s.sendall(f"GET http://127.0.0.1:{listener.getsockname()[1]}/ HTTP/1.1\r\n"
                  "Host: x\r\n\r\n".encode())
        (status, _), _, _ = read_response(s)
        assert status == 200
        assert seen["peer"] == "127.0.0.2"
    finally:
        proxy.stop()
        listener.close()
