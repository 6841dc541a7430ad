"""The web interface over HTTP: who sees which page, the login and its cookie, forged forms,
the editor's changes applied at once and saved in order, confined load and save, escaped
values, and answers while saves and edits run in parallel."""
import base64
import re
import socket
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

import pytest

from conftest import wait_for
from peers import OddOrigin
from proxyfix import curl, proxies  # noqa: F401
from webfix import (BASE, PASSWORD, USER, Client, add_template, admin_replacements,
                    item_ids)


def test_pages_by_right_and_login(proxies):
    plain = proxies.start()
    reader = proxies.start(admin_replacements(login=False))
    admin = proxies.start(admin_replacements())
    cases = [
        # proxy, path, status, text expected in the page
        (plain, "/stats", 403, "Access denied"),
        (plain, "/config", 403, "Access denied"),
        (plain, "/metrics", 403, ""),
        (plain, "/userstats", 200, "User Statistics"),
        (plain, "/template/logo", 200, ""),
        (reader, "/stats", 200, "requests"),
        (reader, "/config?section=templates", 200, "templates section"),
        (reader, "/save", 200, "needs a logged-in administrator"),
        (reader, "/dnscache", 200, "Hostname"),
        (reader, "/pool", 200, "Privacy"),
        (reader, "/headers", 200, "Unfiltered"),
        (reader, "/log", 200, "Regular expression match"),
        (admin, "/stats", 200, "Web interface login"),
        (admin, "/userstats", 200, "User Statistics"),
    ]
    for proxy, path, status, text in cases:
        code, _, page = Client(proxy).get(path)
        assert code == status, path
        assert text in page, (path, page[:300])
    # Read-only viewers are offered no form that changes anything.
    _, _, page = Client(reader).get("/config?section=templates")
    assert 'value="global"' not in page and "Read-only" in page
    # The bare interface host in origin form (without a Host, which would name a site of its
    # own) is sent to its root.
    s = socket.create_connection(("127.0.0.1", reader.port))
    s.sendall(b"GET /filtrella.cfg HTTP/1.0\r\n\r\n")
    head = s.recv(4096)
    assert head.startswith(b"HTTP/1.1 302") and b"Location: filtrella.cfg/\r\n" in head


def test_login_cookie_is_a_random_session_token(proxies):
    proxy = proxies.start(admin_replacements())
    client = Client(proxy)
    code, _, page = client.login(password="wrong")
    assert "Wrong user name or password" in page and client.cookie() is None
    code, headers, page = client.login()
    assert code == 200 and "Top Menu" in page
    set_cookie = headers["Set-Cookie"]
    assert re.fullmatch(r"login=[0-9a-f]{64}; Path=/; Max-Age=3600; Expires=\w{3}, .* GMT; "
                        r"HttpOnly; SameSite=Strict", set_cookie), set_cookie
    token = client.cookie()
    # A second login is another token; each one opens the pages alone.
    other = Client(proxy)
    other.login()
    assert other.cookie() != token
    assert "Active connections" in client.get("/connections")[2]
    # A made-up token does not.
    assert "Web interface login" in Client(proxy).get("/connections", cookie="0" * 64)[2]
    assert "Top Menu" in Client(proxy).get("/connections", cookie=token)[2]
    # Logging out ends the token on the proxy, not only in the browser.
    client.post("/logout", {})
    assert "Web interface login" in Client(proxy).get("/connections", cookie=token)[2]
    assert "Top Menu" in other.get("/connections")[2]
    log = proxy.log_text()
    assert "web interface login failed for user admin" in log
    assert PASSWORD not in log and "wrong" not in log


def test_forged_posts_and_gets_change_nothing(proxies, workdir):
    proxy = proxies.start(admin_replacements())
    client = Client(proxy)
    client.login()
    page = (workdir / "hello.html")
    page.write_text("<p>hello</p>")
    for referer, origin in (("http://evil.example/", None), (None, None),
                            (BASE + "/config", "http://evil.example")):
        code, _, _ = client.post("/config", {"section": "templates", "subsection": "template",
                                             "action": "add", "F0": "true", "F4": "forged",
                                             "F5": str(page), "F7": "201"},
                                 referer=referer, origin=origin)
        assert code == 200
    # A GET carrying the same arguments is only a view.
    client.get("/config?section=templates&subsection=template&action=add&F0=true&F4=forged"
               f"&F5={page}&F7=201")
    assert curl(proxy, BASE + "/template/forged")[0] == 404
    _, _, listing = client.get("/config?section=templates")
    assert "forged" not in listing
    log = proxy.log_text()
    assert "web interface request from invalid referer (http://evil.example/)" in log
    assert "web interface request from invalid referer (http://evil.example)" in log
    assert "web interface request without referer" in log


def test_editor_changes_apply_at_once_and_save_in_order(proxies, workdir):
    proxy = proxies.start(admin_replacements())
    client = Client(proxy)
    client.login()
    body = workdir / "hello.html"
    body.write_text("<p>hello</p>")
    # An invalid value names the field and changes nothing.
    _, _, page = add_template(client, "bad", body, code="abc")
    assert "HTTP status must be an integer" in page
    assert curl(proxy, BASE + "/template/bad")[0] == 404
    for name in ("one", "two", "three"):
        _, _, page = add_template(client, name, body)
        assert "HTTP status must be" not in page
    # The entry applies at once: its page comes with its own status.
    code, text = curl(proxy, BASE + "/template/two")
    assert (code, text) == (201, b"<p>hello</p>")
    one, two, three = item_ids(page)
    for form in ({"action": "clone", "id": two}, {"action": "shift", "id": three,
                                                   "direction": "top"},
                 {"action": "delete", "id": one}, {"action": "shift", "id": two,
                                                    "direction": "up"}):
        _, _, page = client.post("/config", dict(form, section="templates",
                                                 subsection="template"))
    # Deleting the stored id again, or acting without one, leaves everything as it is.
    for form in ({"action": "delete", "id": one}, {"action": "delete", "F0": ""}):
        _, _, page = client.post("/config", dict(form, section="templates"))
        assert "Entry ID doesn&#39;t exist" in page
    code, _, page = client.post("/save", {"filename": "saved.xml"})
    assert "File saved" in page
    saved = proxy.workdir / "saved.xml"
    assert (saved.stat().st_mode & 0o777) == 0o600
    names = [t.findtext("name") for t in ET.parse(saved).getroot().find("templates")
             .findall("template")]
    assert names == ["three", "two", "two"]
    # Loading the saved file back replaces the items with the same ones.
    _, _, page = client.post("/load", {"filename": str(saved), "overwrite": "yes"})
    assert "File loaded" in page
    _, _, page = client.get("/config?section=templates")
    assert len(item_ids(page)) == 3
    assert curl(proxy, BASE + "/template/three")[0] == 201


def test_load_and_save_stay_in_the_configuration_folder(proxies, workdir):
    proxy = proxies.start(admin_replacements())
    client = Client(proxy)
    client.login()
    outside = workdir / "outside.xml"
    for name in (str(outside), "../outside.xml", "/etc/passwd", "http://127.0.0.1/x.xml"):
        _, _, page = client.post("/save", {"filename": name})
        assert "Only files in the configuration file" in page and "File saved" not in page
        if not name.startswith("http:"):
            _, _, page = client.post("/load", {"filename": name})
            assert "Only files in the configuration file" in page
    assert not outside.exists()
    # A file that does not validate is refused whole; the configuration stays.
    bad = proxy.workdir / "bad.xml"
    bad.write_text("<filtrella><templates><template><code>x</code></template></templates>"
                   "</filtrella>")
    _, _, page = client.post("/load", {"filename": "bad.xml"})
    assert "Load failed" in page
    assert "Top Menu" in client.get("/stats")[2]


def test_connections_page_shows_requested_urls_as_text(proxies):
    release = threading.Event()

    def slow(head, body, conn):
        release.wait(10)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")

    origin = OddOrigin().route("/slow", slow).start()
    try:
        proxy = proxies.start(admin_replacements(login=False))
        s = socket.create_connection(("127.0.0.1", proxy.port))
        s.sendall(f'GET http://127.0.0.1:{origin.port}/slow?q="><script>alert(1)</script> '
                  f'HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'.encode())
        client = Client(proxy)
        assert wait_for(lambda: "/slow?q=" in client.get("/connections")[2], 10)
        page = client.get("/connections")[2]
        assert "&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;" in page
        assert "<script>alert" not in page
        release.set()
        assert s.recv(4096).startswith(b"HTTP/1.1 200")
        s.close()
    finally:
        release.set()
        origin.stop()


def test_parallel_saves_and_edits_keep_answering(proxies, workdir):
    proxy = proxies.start(admin_replacements())
    body = workdir / "hello.html"
    body.write_text("x")
    client = Client(proxy)
    client.login()
    add_template(client, "seed", body)
    failures = []
    stop = time.monotonic() + 60

    def loop(work):
        c = Client(proxy)
        c.login()
        n = 0
        while time.monotonic() < stop:
            try:
                code, _, page = work(c, n)
                if code != 200 or "Top Menu" not in page:
                    failures.append((code, page[:200]))
            except Exception as e:  # noqa: BLE001
                failures.append(repr(e))
            n += 1

    def edit(c, n):
        code, _, page = add_template(c, f"t{n % 5}", body)
        ids = item_ids(page)
        if len(ids) > 6:
            c.post("/config", {"section": "templates", "subsection": "template",
                               "action": "delete", "id": ids[0]})
        return code, None, page

    works = [lambda c, n: c.post("/save", {"filename": "loop.xml"}), edit,
             lambda c, n: c.get("/config?section=templates"),
             lambda c, n: c.post("/load", {"filename": "loop.xml"}) if n % 3 == 2
             else c.get("/stats")]
    threads = [threading.Thread(target=loop, args=(w,)) for w in works]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not failures, failures[:3]
    assert curl(proxy, BASE + "/stats", "-b", f"login={client.cookie()}")[0] == 200


def test_blacklist_search_and_category_scores(proxies, workdir):
    lists = workdir / "blacklists"
    (lists / "gambling").mkdir(parents=True)
    (lists / "gambling" / "domains").write_text("casino.test\n")
    (lists / "gambling" / "urls").write_text("games.test/Poker/\n")
    (lists / "news").mkdir()
    (lists / "news" / "domains").write_text("casino.test\n")
    hints = workdir / "hints"
    hints.mkdir()
    # Scores of a site as the category service would give them: ads 5, adult 80, the rest -1.
    scores = ["5", "80"] + ["-1"] * 30
    (hints / "local.cprofiles").write_text("site.test\t" + ",".join(scores) + "\n")
    sections = ("<urlblacklist><enabled>true</enabled><order>false</order>"
                f"<directory>{lists}</directory></urlblacklist>"
                f"<cProfiles><enabled>true</enabled><hints_directory>{hints}</hints_directory>"
                # A zone the resolver refuses itself (a label over 63 bytes): a site missing
                # from the cache is looked up without a query leaving the machine.
                f"<zone>{'z' * 64}.test</zone></cProfiles>")
    proxy = proxies.start(admin_replacements(login=False),
                          config_edit=lambda c: c.replace("</filtrella>", sections + "</filtrella>"))
    client = Client(proxy)
    cases = [
        ("/urlbl", ["Categories loaded: 2"], []),
        ("/urlbl?url=http://WWW.Casino.TEST.:8080/x", ["gambling", "news"], ["Not listed"]),
        ("/urlbl?url=games.test/poker/five", ["gambling"], ["news"]),
        ("/urlbl?url=games.test/chess", ["Not listed in any category."], ["gambling"]),
        ("/urlbl?url=%22%3E%3Cscript%3E", ["&quot;&gt;&lt;script&gt;"], ["\"><script>"]),
        # Read-only viewers never drop a site from the cache; an unknown site scores zeros.
        ("/cprofile?domain=site.test,%20other.test&refresh=yes",
         ["<td>adult</td><td>80</td>", "<td>ads</td><td>5</td>", "other.test",
          "<td>chat</td><td>0</td>"], ["refresh"]),
    ]
    for path, present, absent in cases:
        code, _, page = client.get(path)
        assert code == 200, path
        for text in present:
            assert text in page, (path, text)
        for text in absent:
            assert text not in page, (path, text)


def test_cache_search_by_pattern_dates_and_size_then_delete(proxies):
    def cached(size):
        def handler(head, _body, conn):
            conn.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\nContent-Length: " +
                         str(size).encode() + b"\r\n\r\n" + b"x" * size)
        return handler

    origin = OddOrigin().route("/small", cached(10)).route("/large", cached(50_000)).start()
    try:
        proxy = proxies.start(admin_replacements() +
                              [("<caching>false</caching>", "<caching>true</caching>")])
        for path in ("/small", "/large"):
            assert curl(proxy, f"http://127.0.0.1:{origin.port}{path}")[0] == 200
        client = Client(proxy)
        client.login()
        url = f"127.0.0.1:{origin.port}"
        cases = [
            # query, listed URLs, count line
            ("show=yes", ["/small", "/large"], "listed 2 files"),
            ("show=yes&pattern=sma", ["/small"], "listed 1 files"),
            ("show=yes&minsize=1K", ["/large"], "listed 1 files"),
            ("show=yes&minsize=1K&allsizes=on", ["/small", "/large"], "listed 2 files"),
            # A size that does not parse bounds nothing.
            ("show=yes&minsize=lots&maxsize=1Q", ["/small", "/large"], "listed 2 files"),
            # Modified before 1 January 2000: nothing.
            ("show=yes&mbmonth=January&mbday=1&mbyear=2000&mbhour=0&mbminute=0", [],
             "listed 0 files"),
        ]
        for query, urls, count in cases:
            code, _, page = client.get("/cache?" + query)
            assert code == 200 and count in page, query
            listed = re.findall(r"<td>http://[^<]*?(/small|/large)</td>", page.split(count)[0])
            assert sorted(set(listed)) == sorted(urls), query
        # A GET deletes nothing; the administrator's POST deletes what matches.
        client.get("/cache?show=yes&pattern=large&delete=on")
        assert curl(proxy, f"http://{url}/large")[0] == 200 and len(origin.requests) == 2
        # (Objects still held by a client are neither listed nor deleted: wait for the hit's.)
        assert wait_for(lambda: "another 0 files" in client.get("/cache?show=yes&pattern=large")[2],
                        5)
        code, _, page = client.post("/cache", {"show": "yes", "pattern": "large", "delete": "on"})
        assert "listed 1 files" in page
        assert curl(proxy, f"http://{url}/large")[0] == 200 and len(origin.requests) == 3
    finally:
        origin.stop()


def test_load_from_a_url_is_checked_whole(proxies, workdir):
    proxy = proxies.start(admin_replacements())
    client = Client(proxy)
    client.login()
    good = (proxy.workdir / "filtrella.xml").read_text().replace(
        "<templates>", "<templates><template><enabled>true</enabled><name>fromurl</name>"
        f"<file>{workdir / 'page.html'}</file><mimetype>text/html</mimetype><code>202</code>"
        "</template>", 1)
    (workdir / "page.html").write_text("<p>from a URL</p>")
    bad = "<filtrella><templates><template><code>x</code></template></templates></filtrella>"

    def document(text):
        def handler(head, _body, conn):
            data = text.encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: " + str(len(data)).encode() +
                         b"\r\n\r\n" + data)
        return handler

    origin = OddOrigin().route("/good.xml", document(good)).route("/bad.xml", document(bad)).start()
    try:
        base = f"http://127.0.0.1:{origin.port}"
        for name, result in ((f"{base}/bad.xml", "Load failed"), (f"{base}/none.xml", "Load failed"),
                             (f"{base}/good.xml", "File loaded")):
            _, _, page = client.post("/load", {"filename": name, "overwrite": "yes"})
            assert result in page, name
        assert curl(proxy, BASE + "/template/fromurl")[0] == 202
        # A GET of the same form changes nothing.
        client.get("/load?filename=" + f"{base}/bad.xml")
        assert len([r for r in origin.requests if b"/bad.xml" in r[0]]) == 1
    finally:
        origin.stop()


def test_load_from_a_url_logs_in_with_its_credentials(proxies, workdir):
    proxy = proxies.start(admin_replacements())
    client = Client(proxy)
    client.login()
    good = (proxy.workdir / "filtrella.xml").read_text()
    expected = "Basic " + base64.b64encode(b"loader:s3cr3t-pw").decode()

    def guarded(head, _body, conn):
        if f"authorization: {expected}".encode().lower() in head.lower():
            data = good.encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: " + str(len(data)).encode() +
                         b"\r\n\r\n" + data)
        else:
            conn.sendall(b'HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm="c"\r\n'
                         b"Content-Length: 0\r\n\r\n")
        return None

    origin = OddOrigin().route("/guarded.xml", guarded).start()
    try:
        base = f"127.0.0.1:{origin.port}/guarded.xml"
        for name, result in ((f"http://{base}", "Load failed"),
                             (f"http://loader:wrong-pw@{base}", "Load failed"),
                             (f"http://loader:s3cr3t-pw@{base}", "File loaded")):
            _, _, page = client.post("/load", {"filename": name, "overwrite": "yes"})
            assert result in page, name
        log = proxy.log_text()
        assert f"http://loader:*@{base}" in log
        assert "s3cr3t-pw" not in log and "wrong-pw" not in log
    finally:
        origin.stop()


def raw_get(proxy, target, host="filtrella.cfg"):
    """The whole answer to a GET of target (as written on the request line), as text."""
    s = socket.create_connection(("127.0.0.1", proxy.port))
    s.settimeout(10)
    host_line = f"Host: {host}\r\n" if host is not None else ""
    s.sendall(f"GET {target} HTTP/1.1\r\n{host_line}Connection: close\r\n\r\n".encode())
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    s.close()
    return data.decode(errors="replace")


def test_login_form_posts_only_to_the_interfaces_own_pages(proxies):
    proxy = proxies.start(admin_replacements())
    direct = f"127.0.0.1:{proxy.port}"
    cases = [
        # request target, Host, where the login form posts
        ("http://filtrella.cfg/javascript:alert(document.domain)", "filtrella.cfg", "/connections"),
        ("http://filtrella.cfg///evil.example/collect", "filtrella.cfg", "/connections"),
        ("http://filtrella.cfg//evil.example", "filtrella.cfg", "/connections"),
        ("http://filtrella.cfg/config?section=x", "filtrella.cfg", "config"),
        ("http://filtrella.cfg/CACHE", "filtrella.cfg", "cache"),
        ("http://filtrella.cfg/", "filtrella.cfg", "connections"),
        ("http://filtrella.cfg/logout", "filtrella.cfg", "/connections"),
        ("/filtrella.cfg///evil.example/collect", None, "/filtrella.cfg/connections"),
        ("/filtrella.cfg/javascript:alert(1)", None, "/filtrella.cfg/connections"),
        ("/filtrella.cfg/stats", None, "stats"),
        # Under the proxy's own Host the interface's root is the site's root.
        ("/filtrella.cfg///evil.example/collect", direct, "/connections"),
        ("/javascript:alert(1)", direct, "/connections"),
        ("/filtrella.cfg/stats", direct, "stats"),
        ("/stats", direct, "stats"),
    ]
    for target, host, action in cases:
        page = raw_get(proxy, target, host)
        found = re.search(r'<form method="post" action="([^"]*)">\s*<h2>Web interface login',
                          page)
        assert found and found.group(1) == action, (target, page[-600:])


def test_searches_never_look_inside_passwords(proxies):
    secret = "Zq9-admin-secret"
    admins = ("<allow><enabled>true</enabled><comment>Administrators</comment>"
              "<log_profiles>false</log_profiles><ldap_profiles/><interfaces/>"
              "<client_addresses>10.9.9.9</client_addresses><authenticate>false</authenticate>"
              f"<entry_user>desk</entry_user><entry_password>{secret}</entry_password>"
              "<access_flags>interface,proxy</access_flags><bypass_mask/>"
              f"<interface_user>root</interface_user><interface_password>{secret}"
              "</interface_password><add_profiles/></allow>")
    reader = proxies.start(admin_replacements(login=False) +
                           [("</allow>\n  </access>", "</allow>" + admins + "\n  </access>")])
    client = Client(reader)

    def listed(query):
        return "Administrators" in client.get("/config?" + query)[2]

    # The other fields of the entry are searched as before, and a name search finds it.
    assert listed("matchname=^comment$&matchvalue=^Admin")
    assert listed("matchvalue=^desk$")
    assert listed("matchname=^interface_password$")
    # A password is never what a value pattern looks at: no prefix tells anything.
    for query in ("matchname=^interface_password$&matchvalue=(?-i)^Zq9",
                  "matchname=password&matchvalue=^Zq",
                  "matchvalue=admin-secret"):
        assert not listed(query), query
    assert secret not in client.get("/config?section=access")[2]


def test_metrics_need_the_entrys_login(proxies):
    reader = proxies.start(admin_replacements(login=False))
    admin = proxies.start(admin_replacements())

    def basic(user, password):
        return {"Authorization": "Basic " +
                base64.b64encode(f"{user}:{password}".encode()).decode()}

    # An entry without an interface login keeps serving the figures to anyone it admits.
    code, _, text = Client(reader).get("/metrics")
    assert code == 200 and "filtrella_" in text
    logged_in = Client(admin)
    logged_in.login()
    cases = [
        # headers, status
        ({}, 401),
        (basic(USER, "wrong-guess"), 401),
        (basic("root", PASSWORD), 401),
        ({"Authorization": "Basic !!!"}, 401),
        ({"Authorization": "Bearer " + PASSWORD}, 401),
        (basic(USER, PASSWORD), 200),
    ]
    for headers, status in cases:
        code, answer, text = Client(admin).get("/metrics", headers=headers)
        assert code == status, headers
        if status == 401:
            assert answer["WWW-Authenticate"] == 'Basic realm="filtrella"'
            assert "filtrella_" not in text
        else:
            assert "filtrella_" in text
    # The interface's own login opens them too.
    code, _, text = logged_in.get("/metrics")
    assert code == 200 and "filtrella_" in text
    log = admin.log_text()
    assert "web interface login failed for user admin" in log
    assert "web interface login failed for user root" in log
    assert PASSWORD not in log and "wrong-guess" not in log


def test_forms_post_on_the_proxys_own_address(proxies):
    """Reached directly at its own address, the interface takes a login posted from its own
    pages there, and still not one from another port of the same address."""
    proxy = proxies.start(admin_replacements())
    own = f"127.0.0.1:{proxy.port}"
    body = urllib.parse.urlencode({"username": USER, "password": PASSWORD}).encode()

    def post(origin):
        s = socket.create_connection(("127.0.0.1", proxy.port))
        s.settimeout(10)
        s.sendall(f"POST /config HTTP/1.1\r\nHost: {own}\r\nOrigin: {origin}\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\n"
                  f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
        s.close()
        return data.decode(errors="replace")

    assert "Set-Cookie: login=" in post(f"http://{own}")
    assert "Set-Cookie: login=" not in post(f"http://127.0.0.1:{proxy.port + 1}")
    assert "Set-Cookie: login=" not in post("http://127.0.0.2:80")
