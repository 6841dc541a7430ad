"""URL filter and redirection end to end: block pages and records, address entries, patterns
that do not compile, redirects by 302 and in place, and new URLs that are refused."""
from conftest import wait_for
from filterfix import (PAGES, UNRESOLVABLE, ask, entry, logged, nginx, section,  # noqa: F401
                       start, url_filter)
from proxyfix import curl, proxies  # noqa: F401


def test_blocked_host_and_path_get_the_block_page(proxies, nginx):
    p = logged(proxies, url_filter("false",
                                   entry("block", comment="host", host="blocked\\.example"),
                                   entry("block", comment="path", path="^/secret/")))
    base = f"http://127.0.0.1:{nginx.port}"
    for url in ["http://www.blocked.example/", "http://WWW.Blocked.Example./x",
                f"{base}/secret/page.html"]:
        code, body = curl(p, url)
        assert code == 403, url
        assert b"is blocked" in body, url
    code, body = curl(p, f"{base}/index.html")
    assert code == 200 and body == PAGES["index.html"]
    # An origin-form request names its host in Host only: the same host, the same verdict.
    head, _ = ask(p, "GET / HTTP/1.1\r\nHost: WWW.BLOCKED.EXAMPLE.\r\n\r\n")
    assert head[0] == 403
    assert wait_for(lambda: p.extended.exists() and
                    p.extended.read_text().count("url-filter") >= 4)
    denied = [line for line in p.extended.read_text().splitlines() if "url-filter" in line]
    assert all(" 403 " in line for line in denied)
    records = p.access.read_text()
    assert "TCP_DENIED/403" in records and "http://www.blocked.example:80/x" in records
    assert "[IP:127.0.0.1] blocked: www.blocked.example/x" in p.log_text()


def test_path_patterns_meet_the_normalised_path(proxies, nginx):
    """Escapes of unreserved characters, dot segments and doubled slashes do not slip a path
    past a block rule, on the URL filter and on a redirect; the query is left alone."""
    target = f"http://127.0.0.1:{nginx.port}"
    p = start(proxies, url_filter("false", entry("block", comment="path", path="^/secret/")),
              section("redirect", "<enabled>true</enabled>" + entry(
                  "redirect", pattern="^http://[^/]+/moved/(.*)", replacement=target + "/$1",
                  mode="redirect", coding="", apply_to="request")))
    for path in ["/secret/page.html", "/%73ecret/page.html", "/%73%65%63%72%65%74/page.html",
                 "//secret/page.html", "/./secret/page.html", "/a/../secret/page.html",
                 "/%2e/secret/page.html", "/a/%2E%2e/secret/page.html", "/a/..//secret/page.html"]:
        head, body = ask(p, f"GET {target}{path} HTTP/1.1\r\nHost: x\r\n\r\n")
        assert head[0] == 403 and b"is blocked" in body, path
    for path in ["/index.html", "/index.html?x=/../secret/", "/%2Fsecret/page.html"]:
        head, _ = ask(p, f"GET {target}{path} HTTP/1.1\r\nHost: x\r\n\r\n")
        assert head[0] != 403, path
    # The redirect matches the normalised path; a URL that matched as sent keeps its own path.
    for path, location in [("/moved/index.html", "/index.html"), ("/./moved/x", "/x"),
                           ("/%6doved/a//b", "/a/b"), ("/moved/a//b", "/a//b")]:
        head, _ = ask(p, f"GET http://old.example{path} HTTP/1.1\r\nHost: x\r\n\r\n")
        assert head[0] == 302 and head[1]["location"] == target + location, path


def test_address_entries_never_admit_an_unresolvable_host(proxies, nginx):
    p = start(proxies, url_filter("true", entry("allow", comment="local",
                                                addresses="127.0.0.0-127.255.255.255")))
    code, body = curl(p, f"http://127.0.0.1:{nginx.port}/index.html")
    assert code == 200 and body == PAGES["index.html"]
    head, _ = ask(p, f"GET http://{UNRESOLVABLE}/ HTTP/1.1\r\nHost: x\r\n\r\n")
    assert head[0] == 403


def test_broken_allow_pattern_admits_nothing(proxies, nginx):
    p = start(proxies, url_filter("true", entry("allow", comment="broken", host="(unclosed")))
    code, _ = curl(p, f"http://127.0.0.1:{nginx.port}/index.html")
    assert code == 403
    assert "failed to compile regular expression: (unclosed" in p.log_text()


def redirect(pattern, replacement, mode="inplace", coding=""):
    return entry("redirect", pattern=pattern, replacement=replacement, mode=mode, coding=coding,
                 apply_to="request")


def test_redirects_in_place_by_302_and_refused(proxies, nginx):
    target = f"http://127.0.0.1:{nginx.port}"
    rules = (redirect("^http://moved\\.example/(.*)", target + "/$1", "redirect") +
             redirect("^http://here\\.example/(.*)", target + "/$1") +
             redirect("^http://decoded\\.example/(.*)", target + "/$1", "redirect", "decodefirst"))
    p = start(proxies, section("redirect", "<enabled>true</enabled>" + rules))
    head, body = ask(p, "GET http://moved.example/1k.bin HTTP/1.1\r\nHost: x\r\n\r\n")
    assert head[0] == 302 and head[1]["location"] == target + "/1k.bin"
    code, body = curl(p, "http://here.example/index.html")
    assert code == 200 and body == PAGES["index.html"]
    assert f"request for http://here.example/index.html to http://127.0.0.1/index.html" \
        in p.log_text()
    # Decoded before the match, %0d%0a would put CR LF into the Location header.
    head, _ = ask(p, "GET http://decoded.example/a%0d%0aSet-Cookie:%20x=y HTTP/1.1\r\n"
                     "Host: x\r\n\r\n")
    assert head[0] == 400 and "set-cookie" not in head[1]


# Requests for the host kids.test get the profile "kids".
KIDS_PROFILE = """<profile><enabled>true</enabled><comment>kids</comment>
<logchanges>false</logchanges><host>^kids\\.test$</host>
<months active="false">january,december</months><days active="false">1,31</days>
<weekdays active="false">monday,sunday</weekdays><hours active="false">0,23</hours>
<minutes active="false">0,59</minutes><timemode>recurring</timemode>
<addprofiles>kids</addprofiles></profile>"""


def test_profile_of_the_host_applies_to_a_transparent_request(proxies, nginx):
    block = url_filter("false", entry("block", comment="kids", profiles="kids"))
    p = proxies.start(replacements=[("  <profiles>\n", "  <profiles>\n" + KIDS_PROFILE)],
                      config_edit=lambda c: c.replace("</filtrella>", block + "</filtrella>"))
    head, body = ask(p, "GET http://kids.test/x HTTP/1.1\r\nHost: kids.test\r\n\r\n")
    assert head[0] == 403 and b"is blocked" in body
    # In origin form the host is known from Host only: the profile rule sees it all the same.
    head, body = ask(p, "GET /x HTTP/1.1\r\nHost: kids.test\r\n\r\n")
    assert head[0] == 403 and b"is blocked" in body
    # Another host earns no profile and passes.
    head, body = ask(p, f"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:{nginx.port}\r\n\r\n")
    assert head[0] == 200 and body == PAGES["index.html"]


def test_redirect_keeps_the_url_commands(proxies, nginx):
    target = f"127.0.0.1:{nginx.port}"
    rules = (redirect("^http://old\\.test/(.*)", f"http://{target}/$1", "redirect") +
             redirect("^http://bare\\.test/(.*)", f"{target}/$1", "redirect") +
             redirect("^http://path\\.test/(.*)", "/$1", "redirect"))
    p = proxies.start(
        replacements=[("<access_flags>proxy,transparent,hostheader,connect</access_flags>",
                       "<access_flags>proxy,transparent,hostheader,connect,urlcommands"
                       "</access_flags>")],
        config_edit=lambda c: c.replace(
            "</filtrella>", section("redirect", "<enabled>true</enabled>" + rules) +
            "</filtrella>"))
    for url, location in [
            ("http://xx--headers.old.test/page.html", f"http://xx--headers.{target}/page.html"),
            ("http://xx--fresh.xx--headers.old.test/a", f"http://xx--fresh.xx--headers.{target}/a"),
            ("http://xx--headers.bare.test/page.html", f"xx--headers.{target}/page.html"),
            # A path alone stays on the host the commands already name.
            ("http://xx--headers.path.test/page.html", "/page.html"),
            # Without commands the new URL is sent as it is.
            ("http://old.test/page.html", f"http://{target}/page.html")]:
        head, _ = ask(p, f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n")
        assert head[0] == 302 and head[1]["location"] == location, url
