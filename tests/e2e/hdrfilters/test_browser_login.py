"""A site that logs in with a cookie keeps working in a real browser through the header,
cookie and MIME filters: the HttpOnly session cookie is kept, sent back, and a logout cookie
(empty value, Max-Age=0) ends the session."""
import shutil
import tempfile

import pytest

from peers import OddOrigin
from proxyfix import proxies  # noqa: F401

webdriver = pytest.importorskip("selenium.webdriver")
if not shutil.which("chromedriver"):
    pytest.skip("chromedriver is not installed", allow_module_level=True)

TOKEN = b"tok-5f2a"


def page(conn, body, extra=b""):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n" + extra +
                 b"Content-Length: %d\r\n\r\n%s" % (len(body), body))


def redirect(conn, location, extra=b""):
    conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: " + location + b"\r\n" + extra +
                 b"Content-Length: 0\r\n\r\n")


def login(head, body, conn):
    if head.startswith(b"POST") and b"user=alice" in body and b"password=pw" in body:
        redirect(conn, b"/private", b"Set-Cookie: session=" + TOKEN +
                 b"; Path=/; HttpOnly; SameSite=Lax\r\nSet-Cookie: ad=1; Domain=127.0.0.1; "
                 b"Path=/ads\r\n")
        return
    page(conn, b"<html><body><form method='post' action='/login'>"
               b"<input name='user' id='user'><input name='password' id='password'>"
               b"<input type='submit' id='go'></form></body></html>")


def private(head, body, conn):
    if b"session=" + TOKEN in head:
        page(conn, b"<html><body><p id='who'>Welcome alice</p></body></html>")
    else:
        page(conn, b"<html><body><p id='who'>Please log in</p></body></html>")


def logout(head, body, conn):
    redirect(conn, b"/private", b"Set-Cookie: session=; Max-Age=0; Path=/\r\n")


def entry(tag, **fields):
    return f"<{tag}><enabled>true</enabled>" + "".join(
        f"<{k}>{v}</{k}>" for k, v in fields.items()) + f"</{tag}>"


FILTERS = (
    "<header-filtering><enabled>true</enabled><order>false</order>"
    + entry("deny", name="^x-", direction=3)
    + entry("insert", name="X-Filtered", value="yes", direction=1) + "</header-filtering>"
    "<cookies-filtering><enabled>true</enabled><order>false</order>"
    + entry("deny", path="^/ads", direction=0) + "</cookies-filtering>"
    "<mime-filtering><enabled>true</enabled><order>false</order>"
    + entry("block", mimetype="^video/") + "</mime-filtering>")


def test_cookie_login_works_through_the_filters(proxies):
    origin = OddOrigin().route("/login", login).route("/private", private) \
        .route("/logout", logout).start()
    profile = tempfile.mkdtemp()
    driver = None
    try:
        p = proxies.start(config_edit=lambda c: c.replace("</filtrella>", FILTERS + "</filtrella>"))
        options = webdriver.ChromeOptions()
        for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    f"--proxy-server=http://127.0.0.1:{p.port}",
                    "--proxy-bypass-list=<-loopback>", f"--user-data-dir={profile}"]:
            options.add_argument(arg)
        service = webdriver.chrome.service.Service(shutil.which("chromedriver"))
        driver = webdriver.Chrome(service=service, options=options)
        driver.set_page_load_timeout(30)
        # A submitted form loads its answer after click() returns: look for elements a while.
        driver.implicitly_wait(10)
        base = f"http://127.0.0.1:{origin.port}"
        driver.get(base + "/login")
        driver.find_element("id", "user").send_keys("alice")
        driver.find_element("id", "password").send_keys("pw")
        driver.find_element("id", "go").click()
        assert driver.find_element("id", "who").text == "Welcome alice"
        driver.get(base + "/private")
        assert driver.find_element("id", "who").text == "Welcome alice"
        names = {c["name"]: c for c in driver.get_cookies()}
        assert names["session"]["httpOnly"] is True and "ad" not in names
        driver.get(base + "/logout")
        assert driver.find_element("id", "who").text == "Please log in"
        # Every request went through the proxy and its filters.
        assert origin.requests and all(b"\r\nX-Filtered: yes" in head
                                       for head, _ in origin.requests)
    finally:
        if driver is not None:
            driver.quit()
        origin.stop()
        shutil.rmtree(profile, ignore_errors=True)
