"""Header, cookie and MIME filters end to end, against an origin that echoes the request head
and sends scripted Set-Cookie lines."""
import pytest

from conftest import wait_for
from peers import OddOrigin
from proxyfix import connect, curl, proxies, read_response  # noqa: F401

COOKIES = [
    b"Set-Cookie: id=1;Path=/;  HttpOnly; Secure",
    b"Set-Cookie: sid=; Max-Age=0",
    b"Set-Cookie: part=2; Partitioned; Secure; SameSite=None",
    b"Set-Cookie: t=9; domain=tracker.test; path=/",
]


# 2 January 2030 is a Wednesday, the 5th a Saturday.
DATED = [
    b"Set-Cookie: office=1; expires=Wed, 02-Jan-2030 10:00:00 GMT; path=/",
    b"Set-Cookie: evening=1; expires=Wed, 02-Jan-2030 19:00:00 GMT; path=/",
    b"Set-Cookie: weekend=1; expires=Sat, 05-Jan-2030 10:00:00 GMT; path=/",
    b"Set-Cookie: session=1; domain=always.test",
    b"Set-Cookie: kept=1; domain=never.test",
]


def echo(head, body, conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Origin: yes\r\n"
                 b"Content-Length: %d\r\n\r\n%s" % (len(head), head))


def cookies(head, body, conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\n" + b"\r\n".join(COOKIES) +
                 b"\r\nContent-Length: 2\r\n\r\nok")


def dated(head, body, conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\n" + b"\r\n".join(DATED) +
                 b"\r\nContent-Length: 2\r\n\r\nok")


def video(head, body, conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: Video/<b>MP4</b>\r\n"
                 b"Content-Length: 5\r\n\r\nvideo")


@pytest.fixture
def origin():
    o = OddOrigin().route("/echo", echo).route("/cookies", cookies).route("/video", video) \
        .route("/dated", dated).start()
    yield o
    o.stop()


def entry(tag, **fields):
    body = "".join(f"<{k}>{v}</{k}>" for k, v in fields.items())
    return f"<{tag}><enabled>true</enabled>{body}</{tag}>"


def section(name, order, *entries, extra=""):
    return (f"<{name}><enabled>true</enabled><order>{order}</order>{extra}" + "".join(entries) +
            f"</{name}>")


RIGHTS = "<access_flags>proxy,transparent,hostheader,connect</access_flags>"
COMMAND_RIGHTS = "<access_flags>proxy,transparent,hostheader,connect,urlcommands</access_flags>"


def start(proxies, *sections, log=False, commands=False):
    text = "".join(sections)
    extra = ["-d", str(0x8 | 0x10 | 0x20 | 0x01000000 | 0x02000000)]
    if log:
        extended = proxies.workdir / f"extended-{len(proxies.started)}.log"
        extra += ["-e", str(extended)]

    def edit(config):
        if commands:
            config = config.replace(RIGHTS, COMMAND_RIGHTS)
        return config.replace("</filtrella>", text + "</filtrella>")
    p = proxies.start(config_edit=edit, extra=extra)
    if log:
        p.extended = extended
    return p


def ask(proxy, origin, path, lines=b""):
    s = connect(proxy)
    s.sendall(b"GET http://127.0.0.1:%d%s HTTP/1.1\r\nHost: x\r\n%s\r\n" %
              (origin.port, path.encode(), lines))
    data = b""
    head_end = -1
    while head_end < 0:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
        head_end = data.find(b"\r\n\r\n")
    (status, headers), body, _ = read_response(s, data)
    s.close()
    return status, data[:head_end + 2], body


def test_every_filter_off_passes_headers_and_cookies_byte_identical(proxies, origin):
    off = "<enabled>false</enabled>"
    p = start(proxies, f"<header-filtering>{off}</header-filtering>",
              f"<cookies-filtering>{off}</cookies-filtering>",
              f"<mime-filtering>{off}</mime-filtering>")
    status, head, _ = ask(p, origin, "/cookies")
    assert status == 200
    for line in COOKIES:
        assert b"\r\n" + line + b"\r\n" in head, head
    status, _, seen = ask(p, origin, "/echo", b"X-Trace: 1\r\nCookie: path=/a; version=1; k=v\r\n")
    assert b"\r\nX-Trace: 1\r\n" in seen and b"\r\nCookie: path=/a; version=1; k=v\r\n" in seen


def test_removed_request_header_never_reaches_the_origin_and_added_one_does(proxies, origin):
    p = start(proxies, section(
        "header-filtering", "false",
        entry("deny", name="^x-", direction=1),
        entry("deny", name="^user-agent$", direction=1),
        entry("deny", name="^x-origin$", direction=2),
        entry("insert", name="X-Added", value="by-proxy", direction=1),
        entry("insert", name="X-Answer", value="from-proxy", direction=2)), log=True)
    status, head, seen = ask(p, origin, "/echo",
                             b"X-Trace: 1\r\nx-lower: 2\r\nUser-Agent: Secret/1\r\n"
                             b"Accept: */*\r\nAuthorization: Basic c2VjcmV0\r\n")
    assert status == 200
    assert b"X-Trace" not in seen and b"x-lower" not in seen and b"Secret/1" not in seen, seen
    assert b"\r\nX-Added: by-proxy\r\n" in seen and b"\r\nAccept: */*\r\n" in seen
    assert b"X-Origin" not in head and b"\r\nX-Answer: from-proxy\r\n" in head, head


def test_removed_credentials_are_masked_in_the_log(proxies, origin):
    p = start(proxies, section("header-filtering", "false",
                               entry("deny", name="^authorization$", direction=1)))
    status, _, seen = ask(p, origin, "/echo", b"Authorization: Basic c2VjcmV0\r\n")
    assert status == 200 and b"c2VjcmV0" not in seen
    assert wait_for(lambda: "removed: from client: Authorization: ***" in p.log_text())
    assert "c2VjcmV0" not in p.log_text()


def test_blocked_cookie_is_gone_and_the_others_survive_byte_for_byte(proxies, origin):
    p = start(proxies, section("cookies-filtering", "false",
                               entry("deny", domain="tracker\\.test$", direction=0),
                               entry("deny", path="", direction=1, comment="outgoing")))
    status, head, _ = ask(p, origin, "/cookies")
    assert status == 200
    assert b"tracker" not in head, head
    for line in COOKIES[:3]:
        assert b"\r\n" + line + b"\r\n" in head, head
    _, _, seen = ask(p, origin, "/echo", b"Cookie: sid=abc\r\n")
    assert b"Cookie" not in seen


def test_refused_mime_type_gets_its_page_with_403_and_a_record(proxies, origin):
    p = start(proxies, section("mime-filtering", "false",
                               entry("block", mimetype="^video/")), log=True)
    status, head, body = ask(p, origin, "/video")
    assert status == 403
    assert b"video" != body and b"<b>MP4</b>" not in body, body
    assert wait_for(lambda: p.extended.exists() and "mime-filter" in p.extended.read_text())
    status, _, body = ask(p, origin, "/echo")
    assert status == 200


def test_mime_and_cookies_command_pages(proxies, origin):
    p = start(proxies, section("mime-filtering", "true"), commands=True)
    code, body = curl(p, f"http://xx--mime.127.0.0.1:{origin.port}/echo")
    assert code == 200 and b"MIME filter match for" in body and b"Global Policy" in body
    code, body = curl(p, f"http://xx--cookies.127.0.0.1:{origin.port}/cookies")
    assert code == 200 and b"Cookies for" in body and b"Received cookie" in body
    assert b"tracker.test" in body


def windowed(comment, condition, **pairs):
    """A deny entry for Set-Cookie lines with the given date pairs switched on."""
    switched = "".join(f'<{k} active="true">{v}</{k}>' for k, v in pairs.items())
    return (f"<deny><enabled>true</enabled><comment>{comment}</comment>{condition}{switched}"
            "<direction>0</direction><timemode>1</timemode></deny>")


def test_cookie_windows_on_months_weekdays_and_hours(proxies, origin):
    """Set-Cookie lines are judged by when they expire; one without an expiry date by now."""
    p = start(proxies, section(
        "cookies-filtering", "false",
        windowed("office hours", "<path>^/$</path>", months="january,march",
                 weekdays="monday,friday", hours="9,17"),
        windowed("always", "<domain>^always\\.test$</domain>", months="january,december",
                 weekdays="sunday,saturday"),
        windowed("never", "<domain>^never\\.test$</domain>", months="january,december",
                 years="1970,1971")))
    status, head, _ = ask(p, origin, "/dated")
    assert status == 200
    for line, passes in zip(DATED, [False, True, True, False, True]):
        assert (b"\r\n" + line + b"\r\n" in head) == passes, (line, head)
