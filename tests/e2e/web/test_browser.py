"""The web interface in a real browser going through the proxy: the login, an entry added in
the editor that applies at once, a refused value, clone/move/delete in the saved file, a load,
a forged form from another site, an escaped URL on the connections page, and pages that fit a
phone. Screenshots of the main pages are written under the directory the test prints
(FRELLA_SCREENSHOTS, else build/web-screenshots)."""
import os
import shutil
import socket
import tempfile
import threading
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from conftest import ROOT, wait_for
from peers import OddOrigin
from proxyfix import proxies  # noqa: F401
from webfix import BASE, PASSWORD, USER, admin_replacements, item_ids

webdriver = pytest.importorskip("selenium.webdriver")
if not shutil.which("chromedriver"):
    pytest.skip("chromedriver is not installed", allow_module_level=True)
from selenium.common.exceptions import NoAlertPresentException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

SHOTS = Path(os.environ.get("FRELLA_SCREENSHOTS", ROOT / "build" / "web-screenshots"))


@pytest.fixture
def browser(proxies):
    proxy = proxies.start(admin_replacements())
    profile = tempfile.mkdtemp()
    options = webdriver.ChromeOptions()
    for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-dev-shm-usage", f"--user-data-dir={profile}",
                f"--proxy-server=http://127.0.0.1:{proxy.port}",
                "--proxy-bypass-list=<-loopback>", "--window-size=1280,900",
                # The interface is plain HTTP; no HTTPS attempt first.
                "--disable-features=HttpsUpgrades"]:
        options.add_argument(arg)
    driver = webdriver.Chrome(service=webdriver.chrome.service.Service(
        shutil.which("chromedriver")), options=options)
    driver.set_page_load_timeout(30)
    driver.implicitly_wait(5)
    SHOTS.mkdir(parents=True, exist_ok=True)
    print(f"screenshots: {SHOTS}")
    try:
        yield driver, proxy
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def shot(driver, name):
    driver.save_screenshot(str(SHOTS / name))


def status_of(proxy, url):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": proxy.url()}))
    try:
        with opener.open(url, timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def login(driver, password):
    driver.find_element(By.ID, "username").send_keys(USER)
    driver.find_element(By.ID, "password").send_keys(password)
    driver.find_element(By.ID, "login").click()


def fits(driver):
    return driver.execute_script(
        "return document.documentElement.scrollWidth <= window.innerWidth + 1")


def widest(driver):
    """The elements reaching past the window's right edge, for the failure message."""
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('body *')).filter(e => "
        "e.getBoundingClientRect().right > window.innerWidth + 1).slice(0, 8).map(e => "
        "e.tagName + '.' + e.className + ' ' + Math.round(e.getBoundingClientRect().right))")


def test_administrator_session_in_a_browser(browser, workdir):
    driver, proxy = browser
    page = workdir / "hello.html"
    page.write_text("<p>hello</p>")

    driver.get(BASE + "/")
    assert driver.find_element(By.TAG_NAME, "h2").text == "Web interface login"
    shot(driver, "login.png")
    login(driver, "wrong")
    assert wait_for(lambda: "Wrong user name or password" in driver.page_source, 10), \
        proxy.log_text()[-3000:]
    login(driver, PASSWORD)
    assert wait_for(lambda: "Top Menu" in driver.page_source, 10)
    cookie = {c["name"]: c for c in driver.get_cookies()}["login"]
    assert cookie["httpOnly"] and cookie["sameSite"] == "Strict"
    shot(driver, "connections.png")

    # The editor: choose the section, open the dialog, a refused value, then a good one.
    driver.find_element(By.LINK_TEXT, "Config").click()
    Select(driver.find_element(By.ID, "section")).select_by_value("templates")
    wait_for(lambda: "templates section" in driver.page_source, 10)
    for count, name in enumerate(("first", "second", "third"), 1):
        wait_for(lambda: driver.find_elements(By.CLASS_NAME, "add"), 10)
        driver.find_element(By.CLASS_NAME, "add").click()
        wait_for(lambda: driver.find_elements(By.ID, "F4"), 10)
        for field, value in (("F4", name), ("F5", str(page)), ("F6", "text/html")):
            driver.find_element(By.ID, field).clear()
            driver.find_element(By.ID, field).send_keys(value)
        code = driver.find_element(By.ID, "F7")
        code.clear()
        if name == "first":
            code.send_keys("abc")
            driver.find_element(By.ID, "submit-entry").click()
            wait_for(lambda: driver.find_elements(By.CLASS_NAME, "errors"), 10)
            errors = driver.find_element(By.CLASS_NAME, "errors").text
            assert "HTTP status must be an integer" in errors
            # The refused form shows what was typed.
            assert driver.find_element(By.ID, "F7").get_attribute("value") == "abc"
            assert driver.find_element(By.ID, "F4").get_attribute("value") == "first"
            shot(driver, "dialog-error.png")
            assert status_of(proxy, BASE + "/template/first") == 404
            code = driver.find_element(By.ID, "F7")
            code.clear()
        code.send_keys("201")
        driver.find_element(By.ID, "submit-entry").click()
        assert wait_for(lambda: len(item_ids(driver.page_source)) == count, 10)
        # The entry applies at once.
        assert status_of(proxy, BASE + f"/template/{name}") == 201
    shot(driver, "config.png")

    def press(index, css):
        ids = item_ids(driver.page_source)
        driver.find_element(By.ID, f"item-{ids[index]}").find_element(
            By.CLASS_NAME, css).click()
        assert wait_for(lambda: item_ids(driver.page_source) != ids, 10), css

    press(0, "act-clone")    # first, first, second, third
    press(3, "act-top")      # third, first, first, second
    press(1, "act-delete")   # third, first, second
    press(2, "act-up")       # third, second, first
    driver.find_element(By.LINK_TEXT, "Save settings").click()
    field = driver.find_element(By.ID, "filename")
    field.clear()
    field.send_keys("browser.xml")
    driver.find_element(By.ID, "submit").click()
    assert wait_for(lambda: "File saved" in driver.page_source, 10)
    saved = proxy.workdir / "browser.xml"
    names = [t.findtext("name") for t in
             ET.parse(saved).getroot().find("templates").findall("template")]
    assert names == ["third", "second", "first"]

    # Reload the saved file over a changed configuration.
    driver.get(BASE + "/config?section=templates")
    press(0, "act-delete")
    assert status_of(proxy, BASE + "/template/third") == 404
    driver.find_element(By.LINK_TEXT, "Load settings").click()
    field = driver.find_element(By.ID, "filename")
    field.clear()
    field.send_keys("browser.xml")
    driver.find_element(By.ID, "submit").click()
    assert wait_for(lambda: "File loaded" in driver.page_source, 10)
    assert status_of(proxy, BASE + "/template/third") == 201

    # A page of another site posts a form to the interface: nothing changes, and it is logged.
    def attack(head, body, conn):
        form = (f'<html><body><form id="f" method="post" action="{BASE}/config">'
                '<input name="section" value="templates"><input name="subsection" '
                'value="template"><input name="action" value="add"><input name="F0" '
                'value="true"><input name="F4" value="forged"><input name="F5" '
                f'value="{page}"><input name="F7" value="201"></form>'
                '<script>document.getElementById("f").submit()</script></body></html>')
        data = form.encode()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n"
                     % len(data) + data)

    evil = OddOrigin().route("/attack", attack).start()
    try:
        driver.get(f"http://127.0.0.1:{evil.port}/attack")
        wait_for(lambda: "filtrella.cfg" in driver.current_url, 10)
    finally:
        evil.stop()
    assert status_of(proxy, BASE + "/template/forged") == 404
    assert wait_for(lambda: "web interface request from invalid referer" in proxy.log_text(), 5)

    # A URL holding markup shows as text on the connections page.
    release = threading.Event()

    def slow(head, body, conn):
        release.wait(10)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")

    origin = OddOrigin().route("/slow", slow).start()
    s = socket.create_connection(("127.0.0.1", proxy.port))
    try:
        s.sendall(f'GET http://127.0.0.1:{origin.port}/slow?q="><script>alert(1)</script> '
                  f'HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'.encode())
        driver.get(BASE + "/connections")
        assert wait_for(lambda: (driver.refresh() or
                                 '"><script>alert(1)</script>' in driver.find_element(
                                     By.TAG_NAME, "body").text), 10)
        with pytest.raises(NoAlertPresentException):
            driver.switch_to.alert.text
    finally:
        release.set()
        s.close()
        origin.stop()

    # Every main page fits a phone's width without sideways scrolling of the page itself.
    driver.set_window_size(390, 844)
    for path in ("/connections", "/config?section=templates", "/stats", "/log",
                 "/config?section=templates&subsection=template&dialog=show"):
        driver.get(BASE + path)
        assert fits(driver), (path, widest(driver))
    driver.get(BASE + "/config?section=templates")
    shot(driver, "phone-config.png")
    driver.find_element(By.ID, "logout").click()
    assert wait_for(lambda: "Logged out." in driver.page_source, 10)
    driver.get(BASE + "/stats")
    assert "Web interface login" in driver.page_source


def test_login_form_never_sends_the_password_to_another_host(browser):
    driver, proxy = browser

    def collect(head, body, conn):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\n"
                     b"collected")

    collector = OddOrigin().route("/collect", collect).start()
    try:
        # A link whose path looks like another host to a form's action, then one that is a
        # script: the administrator logs in on each.
        for path in (f"///127.0.0.1:{collector.port}/collect", "/javascript:alert(document.domain)"):
            driver.delete_all_cookies()
            driver.get(BASE + path)
            assert driver.find_element(By.TAG_NAME, "h2").text == "Web interface login"
            login(driver, PASSWORD)
            alerts = []

            def settled():
                try:
                    alerts.append(driver.switch_to.alert.text)
                    return True
                except NoAlertPresentException:
                    pass
                return "Top Menu" in driver.page_source or "collected" in driver.page_source

            wait_for(settled, 10)
            assert alerts == [], alerts
            assert collector.requests == [], collector.requests
            assert "Top Menu" in driver.page_source, driver.page_source[:600]
            assert urllib.parse.urlsplit(driver.current_url).hostname == "filtrella.cfg"
        assert proxy.log_text().count("web interface login for user admin") == 2
    finally:
        collector.stop()
