"""Category profiles end to end: a site's MX answer under the category zone adds a profile that
a URL-filter entry blocks by; the saved cache still applies after a restart without the
category server, and a dead category server costs a request little time."""
import time

from conftest import wait_for
from dnsfix import dns_server, start_resolving  # noqa: F401
from filterfix import PAGES, entry, nginx, section, url_filter  # noqa: F401
from proxyfix import curl, proxies  # noqa: F401

WEB = {"site.test": "127.0.0.1", "other.test": "127.0.0.1"}
MX = [("site.test.cat.test", "news", 50), ("site.test.cat.test", "social", 10),
      ("other.test.cat.test", "sports", 90)]


def categories(hints):
    rule = entry("cprofile", categorynames="news", scorerange="40-60", addprofiles="newsy",
                 logchanges="1")
    return section("cProfiles", f"<enabled>true</enabled><hints_directory>{hints}"
                   "</hints_directory><zone>cat.test</zone>" + rule)


def blocking():
    return url_filter("false", entry("block", comment="news", profiles="newsy"))


def test_mx_answer_adds_a_profile_and_the_cache_survives_a_restart(workdir, proxies, nginx,
                                                                    dns_server):
    hints = workdir / "hints"
    server = dns_server(addresses=WEB, mx=MX)
    p = start_resolving(proxies, server, categories(hints), blocking())
    code, _ = curl(p, f"http://site.test:{nginx.port}/index.html")
    assert code == 403, p.log_text()[-3000:] + server.queries()
    code, body = curl(p, f"http://other.test:{nginx.port}/index.html")
    assert code == 200 and body == PAGES["index.html"]
    asked = server.queries().count("query[MX] site.test.cat.test from")
    curl(p, f"http://site.test:{nginx.port}/index.html")
    assert server.queries().count("query[MX] site.test.cat.test from") == asked
    p.stop()
    saved = (hints / "cprofiles.cache").read_text()
    assert saved.startswith("\n") and "site.test\t" in saved

    # The category server is gone; the web names still resolve through a second server.
    server.stop()
    web_only = dns_server(addresses=WEB)
    q = start_resolving(proxies, web_only, categories(hints), blocking())
    assert wait_for(lambda: curl(q, f"http://site.test:{nginx.port}/index.html")[0] == 403, 15)
    assert (hints / "cprofiles.cache").read_text().count("\nsite.test\t") == 1


def test_unreachable_category_server_costs_little(workdir, proxies, nginx, dns_server):
    server = dns_server()
    server.stop()
    p = start_resolving(proxies, server, categories(workdir / "hints"), blocking())
    for _ in range(2):
        began = time.monotonic()
        code, _ = curl(p, f"http://127.0.0.1:{nginx.port}/index.html")
        assert code == 200 and time.monotonic() - began < 2
    assert "cProfiles: failed to lookup site: 127.0.0.1" in p.log_text()
