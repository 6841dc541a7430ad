"""The FTP gateway against pyftpdlib and vsftpd: listings as HTML, downloads (cached for
anonymous users), logins, file actions, passive and active mode, pooled control connections,
and requests that try to smuggle FTP commands."""
import base64
import email.utils
import html
import os
import re
import subprocess
import time

import pytest

from conftest import wait_for
from peers import Dante, Microsocks
from ftpfix import (FILES, SCRIPT, WITH_COMMANDS, ScriptedServer, TricklingServer, Pyftpd,  # noqa: F401
                    fetch,
                    fproxies, fproxy,
                    pyftpd, served, vsftpd)


def listing_names(body):
    """The names the listing page links, in page order."""
    return [html.unescape(m) for m in
            re.findall(r'name="filename" value="([^"]*)"', body.decode(errors="replace"))]


def test_directory_without_slash_is_redirected(fproxy, pyftpd):
    status, headers, _ = fetch(fproxy, pyftpd.url("/pub"))
    assert status == 302 and headers["location"] == "/pub/"


def test_listing_shows_every_name_escaped(fproxy, pyftpd):
    status, headers, body = fetch(fproxy, pyftpd.url("/pub/"))
    assert status == 200 and headers["content-type"].startswith("text/html")
    names = listing_names(body)
    assert sorted(names) == sorted(["hello.txt", "big.bin", "name with spaces.txt", SCRIPT,
                                    "keep.txt", "sub/", "link.txt"])
    # The hostile name is text on the page, never markup.
    assert b"<script>" not in body
    assert b"&quot;&gt;&lt;script&gt;" in body
    assert b"Directory listing for ftp://127.0.0.1:" in body


@pytest.mark.parametrize("query, expected", [
    # Sizes fall (the link lists its own length), directories last.
    ("?order=descending&field=size",
     ["big.bin", "hello.txt", SCRIPT, "link.txt", "keep.txt", "name with spaces.txt", "sub/"]),
    ("?order=ascending&field=name",
     [SCRIPT, "big.bin", "hello.txt", "keep.txt", "link.txt", "name with spaces.txt", "sub/"]),
    ("?action=rematch&argument=%5C.txt%24",
     ["hello.txt", "keep.txt", "link.txt", "name with spaces.txt"]),
])
def test_listing_sorts_and_filters_on_request(fproxy, pyftpd, query, expected):
    status, _, body = fetch(fproxy, pyftpd.url("/pub/" + query))
    assert status == 200 and listing_names(body) == expected


def test_download_is_exact_and_cached_for_anonymous(fproxy, pyftpd):
    url = pyftpd.url("/pub/big.bin")
    status, headers, body = fetch(fproxy, url)
    assert status == 200 and body == FILES["pub/big.bin"]
    assert int(headers["content-length"]) == len(body)
    # The listing's time, to the minute.
    mtime = int((pyftpd.root / "pub" / "big.bin").stat().st_mtime) // 60 * 60
    assert headers["last-modified"] == email.utils.formatdate(mtime, usegmt=True)
    status, headers2, body2 = fetch(fproxy, url)
    assert status == 200 and body2 == body
    assert "HIT" in headers2.get("x-cache", "")
    codes = [code for code, _, logged in fproxy.records(2) if logged.endswith("/pub/big.bin")]
    assert codes[0] == "TCP_MISS" and codes[1] in ("TCP_HIT", "TCP_REFRESH_HIT")


def test_validation_is_logged_with_the_client_and_url(fproxies, pyftpd):
    proxy = fproxies.start([WITH_COMMANDS], extra=["-d", "536870911"])
    url = pyftpd.url("/pub/keep.txt")
    assert fetch(proxy, url)[0] == 200
    assert fetch(proxy, url, "-H", "Cache-Control: no-cache")[0] == 200
    line = r"ftp: \[IP:127\.0\.0\.1\] {}: ftp://\S*/pub/keep\.txt"
    assert wait_for(lambda: re.search(line.format("validated"), proxy.log_text()))
    # The listing shows another time: the stored copy is dropped and the file fetched again.
    path = pyftpd.root / "pub" / "keep.txt"
    os.utime(path, (path.stat().st_atime, path.stat().st_mtime - 3600))
    assert fetch(proxy, url, "-H", "Cache-Control: no-cache")[0] == 200
    assert wait_for(lambda: re.search(line.format("validation failed"), proxy.log_text()))


def test_symlink_downloads_with_the_target_length(fproxy, pyftpd):
    status, headers, body = fetch(fproxy, pyftpd.url("/pub/link.txt"))
    assert status == 200 and body == FILES["pub/hello.txt"]
    assert int(headers["content-length"]) == len(body)


@pytest.mark.parametrize("how", ["url", "authorization"])
def test_user_logins(fproxy, pyftpd, how):
    if how == "url":
        status, _, body = fetch(fproxy, pyftpd.url("/private/alice.txt", "alice:secret@"))
    else:
        token = base64.b64encode(b"alice:secret").decode()
        status, _, body = fetch(fproxy, pyftpd.url("/private/alice.txt"),
                                "-H", f"Authorization: Basic {token}")
    assert status == 200 and body == FILES["private/alice.txt"]


def test_wrong_password_asks_for_a_login_and_logs_530(fproxy, pyftpd):
    url = pyftpd.url("/private/alice.txt", "alice:wrong@")
    status, headers, _ = fetch(fproxy, url)
    assert status == 401 and headers["www-authenticate"].startswith("Basic")
    assert [s for _, s, u in fproxy.records(1) if u.endswith("/private/alice.txt")] == ["530"]
    assert "wrong" not in fproxy.log_text()


def test_missing_file_is_404(fproxy, pyftpd):
    status, _, _ = fetch(fproxy, pyftpd.url("/pub/nothing.txt"))
    assert status == 404


@pytest.mark.parametrize("path", [
    "/pub/keep.txt%0d%0aDELE%20keep.txt",
    "/pub/x%0aDELE%20keep.txt",
    "/pub/x%00DELE",
])
def test_line_breaks_cannot_smuggle_commands(fproxy, pyftpd, path):
    status, _, _ = fetch(fproxy, pyftpd.url(path, "alice:secret@"))
    assert status == 400
    assert (pyftpd.root / "pub" / "keep.txt").exists()


def post_action(proxy, server, path, fields, referer=True, user="alice:secret@"):
    url = server.url(path, user)
    args = []
    for name, value in fields:
        args += ["--data-urlencode", f"{name}={value}"]
    if referer:
        args += ["-H", "Referer: " + server.url(path)]
    return fetch(proxy, url, *args)


def test_actions_change_the_servers_files(fproxy, pyftpd):
    pub = pyftpd.root / "pub"
    steps = [
        ([("action", "mkdir"), ("argument", "made")], lambda: (pub / "made").is_dir()),
        ([("action", "rename"), ("filename", "keep.txt"), ("argument", "kept.txt")],
         lambda: (pub / "kept.txt").exists() and not (pub / "keep.txt").exists()),
        ([("action", "delete"), ("filename", "kept.txt")], lambda: not (pub / "kept.txt").exists()),
        ([("action", "rmdir"), ("filename", "made")], lambda: not (pub / "made").exists()),
    ]
    for fields, done in steps:
        status, _, body = post_action(fproxy, pyftpd, "/pub/", fields)
        assert status == 200, fields
        assert done(), fields
        assert b"Server reply: " in body


ACTIVE = ("<passive>true</passive>", "<passive>false</passive>")
DELETE_KEEP = [("action", "delete"), ("filename", "keep.txt")]


@pytest.mark.parametrize("method, referer, rights, fields", [
    ("GET", True, True, DELETE_KEEP),
    ("POST", False, True, DELETE_KEEP),
    ("POST", True, False, DELETE_KEEP),
    ("POST", True, True, [("action", "raw"), ("argument", "DELE keep.txt")]),
    ("POST", True, True, [("action", "delete"), ("filename", "keep.txt\r\nRMD sub")]),
])
def test_actions_need_a_post_from_the_listing(fproxies, pyftpd, method, referer, rights, fields):
    proxy = fproxies.start([WITH_COMMANDS] if rights else [])
    if method == "GET":
        query = "&".join(f"{n}={v}" for n, v in fields)
        status, _, _ = fetch(proxy, pyftpd.url("/pub/?" + query, "alice:secret@"),
                             "-H", "Referer: " + pyftpd.url("/pub/"))
    else:
        status, _, _ = post_action(proxy, pyftpd, "/pub/", fields, referer=referer)
    assert status in (400, 403)
    assert (pyftpd.root / "pub" / "keep.txt").exists()
    assert (pyftpd.root / "pub" / "sub").exists()


@pytest.mark.parametrize("flags, replacements", [
    (("masquerade",), []),
    ((), [ACTIVE]),
])
def test_data_connections_reach_the_server_itself(workdir, fproxies, flags, replacements):
    """PASV naming another address still connects to the server; active mode works."""
    for server in served(Pyftpd(workdir, *flags)):
        proxy = fproxies.start(replacements)
        status, _, body = fetch(proxy, server.url("/pub/big.bin"))
        assert status == 200 and body == FILES["pub/big.bin"]
        status, _, body = fetch(proxy, server.url("/pub/"))
        assert status == 200 and "hello.txt" in listing_names(body)


@pytest.mark.parametrize("kind", ["socks5", "socks4"])
def test_data_connections_follow_a_socks_route(workdir, fproxies, kind):
    """Through a SOCKS server the control connection's peer is that server: the data connection
    must go through it to the FTP server as well, not to the SOCKS server's address. The FTP
    server listens on 127.0.0.2 so that the two addresses differ."""
    socks = Dante(workdir).start() if kind == "socks4" else Microsocks().start()
    try:
        for server in served(Pyftpd(workdir, "at=127.0.0.2")):
            rules = (f"<forwarding>true</forwarding><rule><enabled>true</enabled>"
                     f"<proxy_host>127.0.0.1</proxy_host><proxy_port>{socks.port}</proxy_port>"
                     f"<forward_type>{kind}</forward_type><protocols>ftp</protocols></rule>")
            proxy = fproxies.start([ACTIVE], config_edit=lambda text: re.sub(
                r"<forward>.*</forward>", f"<forward>{rules}</forward>", text, flags=re.S))
            status, _, body = fetch(proxy, server.url("/pub/big.bin"))
            assert status == 200 and body == FILES["pub/big.bin"]
            status, _, body = fetch(proxy, server.url("/pub/"))
            assert status == 200 and "hello.txt" in listing_names(body)
    finally:
        socks.stop()


def test_data_connections_leave_from_the_chosen_address(fproxies, pyftpd):
    """With an outgoing address set, the data connection leaves from it like the control one
    (the server refuses a data connection from another address than its control peer's)."""
    proxy = fproxies.start([("</network>", "<interface><enabled>true</enabled><comment/>"
                                           "<ldap_profiles/><profiles/><address>127.0.0.2"
                                           "</address></interface></network>")])
    status, _, body = fetch(proxy, pyftpd.url("/pub/hello.txt"))
    assert status == 200 and body == FILES["pub/hello.txt"]


def test_dos_listing(workdir, fproxy):
    for server in served(Pyftpd(workdir, "dos")):
        status, _, body = fetch(fproxy, server.url("/pub/"))
        names = listing_names(body)
        assert status == 200
        assert {"name with spaces.txt", "sub/", "hello.txt"} <= set(names)


def test_junk_listing_is_logged_in_one_line(workdir, fproxy):
    """1.5 MB of listing lines in neither form make one line in the event log that counts them
    and shows the first, escaped and cut, not one line each."""
    for server in served(Pyftpd(workdir, "junk")):
        before = len(fproxy.log_text().splitlines())
        status, _, body = fetch(fproxy, server.url("/pub/"))
        assert status == 200 and listing_names(body) == [], fproxy.log_text()[-1500:]
        log = fproxy.log_text()
        added = log.splitlines()[before:]
        assert len(added) < 50, len(added)
        summary = [line for line in added if "unparsable ftp dir entry" in line]
        assert len(summary) == 1, summary[:3]
        assert f"({1536 * 1024 // 28 + 1} unparsable lines in this listing)" in summary[0]
        assert "\\x1B[31mAAAA" in summary[0] and "\x1b" not in log
        assert len(summary[0]) < 400


def test_control_connections_are_pooled(fproxy, pyftpd):
    for _ in range(3):
        status, _, body = fetch(fproxy, pyftpd.url("/pub/hello.txt"), "-H", "Cache-Control: no-cache")
        assert status == 200 and body == FILES["pub/hello.txt"]
        # The connection goes back to the pool once the answer is out: a request sent at once
        # may come before it.
        time.sleep(0.3)
    assert pyftpd.sessions() == 1


@pytest.mark.parametrize("hosts, expected", [
    ("", 404),            # anonymous may not read /private
    ("127.0.0.1", 200),   # the listed server gets the configured account
])
def test_default_account_goes_only_to_listed_servers(fproxies, pyftpd, hosts, expected):
    proxy = fproxies.start([
        ("<ftpuser>anonymous</ftpuser>", "<ftpuser>alice</ftpuser>"),
        ("<ftppassword>filtrella@</ftppassword>",
         f"<ftppassword>secret</ftppassword><ftpuserhosts>{hosts}</ftpuserhosts>"),
    ], extra=["-d", str(0x8000000 | 0x1)])
    status, _, body = fetch(proxy, pyftpd.url("/private/alice.txt"))
    assert status == expected
    assert "secret" not in proxy.log_text()


def test_vsftpd_symlink_listing_and_download(fproxy, vsftpd):
    status, _, body = fetch(fproxy, vsftpd.url("/pub/"))
    names = listing_names(body)
    assert status == 200 and "link.txt" in names and not any("->" in n for n in names)
    status, headers, body = fetch(fproxy, vsftpd.url("/pub/link.txt"))
    assert status == 200 and body == FILES["pub/hello.txt"]
    assert int(headers["content-length"]) == len(body)


def test_plain_curl_through_the_proxy(fproxy, pyftpd):
    r = subprocess.run(["curl", "-sS", "-f", "-x", fproxy.url(), pyftpd.url("/pub/hello.txt")],
                       capture_output=True, timeout=30)
    assert r.returncode == 0 and r.stdout == FILES["pub/hello.txt"]


def test_head_gives_the_length_without_the_file(fproxy, pyftpd):
    status, headers, body = fetch(fproxy, pyftpd.url("/pub/big.bin"), "-I")
    assert status == 200 and not body.strip()
    assert int(headers["content-length"]) == len(FILES["pub/big.bin"])


def test_raw_commands_when_the_settings_allow_them(fproxies, pyftpd):
    proxy = fproxies.start([WITH_COMMANDS, ("<sortfield>name</sortfield>",
                                            "<sortfield>name</sortfield><rawcommands>true</rawcommands>")])
    status, _, body = post_action(proxy, pyftpd, "/pub/", [("action", "raw"),
                                                          ("argument", "DELE keep.txt")])
    assert status == 200 and b"Server reply: 250" in body
    assert not (pyftpd.root / "pub" / "keep.txt").exists()


def test_a_file_of_unknown_length_is_chunked_and_a_short_one_never_looks_whole(workdir,
                                                                              fproxies):
    proxy = fproxies.start()
    for server in served(Pyftpd(workdir, "nosize")):
        status, headers, body = fetch(proxy, server.url("/pub/big.bin"))
        assert status == 200 and body == FILES["pub/big.bin"]
        assert headers["transfer-encoding"] == "chunked" and "content-length" not in headers
    for server in served(Pyftpd(workdir, "longsize")):
        url = server.url("/pub/big.bin")
        for _ in range(2):
            r = subprocess.run(["curl", "-sS", "-x", proxy.url(), url, "-o", "/dev/null"],
                               capture_output=True, timeout=30)
            assert r.returncode == 18  # partial file: the client sees it cut short
        assert [c for c, _, u in proxy.records(4) if u.endswith("/pub/big.bin")][-2:] == \
            ["TCP_MISS", "TCP_MISS"]


def test_active_mode_takes_data_only_from_the_server(fproxies):
    server = ScriptedServer().start()
    try:
        proxy = fproxies.start([ACTIVE])
        status, _, body = fetch(proxy, f"ftp://127.0.0.1:{server.port}/f.txt")
        assert status == 200 and body == b"GOOD"
        assert "not the server's address" in proxy.log_text()
    finally:
        server.stop()


@pytest.mark.parametrize("greeting, user_reply, expected", [
    (b"421 Too many users", b"331 pass", 502),
    (b"220-Welcome\r\n220-to the server\r\n220 ready", b"230 no password needed", 200),
    (b"220 ready", b"421 closing", 502),
])
def test_replies_of_every_class_are_handled_at_once(fproxies, greeting, user_reply, expected):
    server = ScriptedServer(greeting, user_reply).start()
    try:
        proxy = fproxies.start([ACTIVE])
        started = time.monotonic()
        status, _, body = fetch(proxy, f"ftp://127.0.0.1:{server.port}/f.txt")
        assert status == expected and time.monotonic() - started < 10
        if expected == 200:
            assert body == b"GOOD"
    finally:
        server.stop()


# Each read used to get the whole time-out afresh: a server that sent a line (or a byte) now and
# then held a worker for as long as it liked.
@pytest.mark.parametrize("what", ["reply", "listing", "file"])
def test_a_trickling_server_is_cut_off_by_the_whole_time_limit(fproxies, what):
    server = TricklingServer(what).start()
    try:
        proxy = fproxies.start([ACTIVE, ("<timeout>60</timeout>", "<timeout>3</timeout>"),
                                ("<response_timeout>3600</response_timeout>",
                                 "<response_timeout>3</response_timeout>")])
        started = time.monotonic()
        status, _, body = fetch(proxy, f"ftp://127.0.0.1:{server.port}/f.txt")
        elapsed = time.monotonic() - started
        assert elapsed < 9, elapsed
        # The server could not be used (503), or the file was cut short: never a whole file.
        assert status == 503 if what == "reply" else (status != 200 or len(body) < 1000)
    finally:
        server.stop()
