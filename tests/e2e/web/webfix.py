"""Helpers of the web interface tests: proxies whose access entry gives the interface, and a
small client that logs in, keeps the login cookie and posts forms as the interface's pages do."""
import http.cookiejar
import re
import sys
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

RIGHTS = "<access_flags>proxy,transparent,hostheader,connect</access_flags>"
ADMIN_RIGHTS = "<access_flags>interface,proxy,transparent,hostheader,connect</access_flags>"
USER = "admin"
PASSWORD = "pw-s3cret&x"
BASE = "http://filtrella.cfg"


def admin_replacements(login=True):
    """The shipped entry with the interface right, and an interface user when login is set."""
    out = [(RIGHTS, ADMIN_RIGHTS)]
    if login:
        out += [("<interface_user/>", f"<interface_user>{USER}</interface_user>"),
                ("<interface_password/>",
                 f"<interface_password>{PASSWORD.replace('&', '&amp;')}</interface_password>")]
    return out


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


class Client:
    """Requests through the proxy with a cookie jar; answers are (status, headers, text)."""

    def __init__(self, proxy):
        self.jar = http.cookiejar.CookieJar()
        self.opener = urllib.request.build_opener(
            urllib.request.ProxyHandler({"http": proxy.url()}),
            urllib.request.HTTPCookieProcessor(self.jar), NoRedirect)

    def request(self, path, form=None, referer=BASE + "/config", origin=None, method=None,
                cookie=None, headers=None):
        data = urllib.parse.urlencode(form).encode() if form is not None else None
        req = urllib.request.Request(BASE + path, data=data, method=method,
                                     headers=headers or {})
        if referer:
            req.add_header("Referer", referer)
        if origin:
            req.add_header("Origin", origin)
        if cookie:
            req.add_header("Cookie", f"login={cookie}")
        try:
            with self.opener.open(req, timeout=30) as r:
                return r.status, r.headers, r.read().decode(errors="replace")
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read().decode(errors="replace")

    def get(self, path, **kwargs):
        return self.request(path, **kwargs)

    def post(self, path, form, **kwargs):
        return self.request(path, form=form, **kwargs)

    def login(self, password=PASSWORD):
        return self.post("/connections", {"username": USER, "password": password})

    def cookie(self):
        return {c.name: c.value for c in self.jar}.get("login")


def item_ids(page, section_name="templates"):
    """Ids of the items listed on a section page, in order."""
    return [int(i) for i in re.findall(r'<table class="item" id="item-(\d+)"', page)]


def add_template(client, name, file, code="201", mimetype="text/html"):
    return client.post("/config", {"section": "templates", "subsection": "template",
                                   "action": "add", "F0": "true", "F4": name, "F5": str(file),
                                   "F6": mimetype, "F7": code, "F8": "false", "F9": "false"})
