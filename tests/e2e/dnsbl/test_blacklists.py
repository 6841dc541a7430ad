"""DNS and URL blacklists end to end, against dnsmasq: listed hosts are refused with their
record, unlisted ones pass, and the host's form (letter case, trailing dot, origin form) does
not matter."""
import time

from conftest import wait_for
from dnsfix import dns_server, dnsbl, start_resolving, urlblacklist  # noqa: F401
from filterfix import PAGES, ask, entry, nginx  # noqa: F401
from proxyfix import curl, proxies  # noqa: F401


def started(proxies, server, *sections):
    """start_resolving with the access logs at p.access and p.extended."""
    index = len(proxies.started)
    access = proxies.workdir / f"access-{index}.log"
    extended = proxies.workdir / f"extended-{index}.log"
    p = start_resolving(proxies, server, *sections,
                        extra=["-a", str(access), "-e", str(extended)])
    p.access, p.extended = access, extended
    return p


def lists(workdir):
    root = workdir / "blacklists"
    (root / "gambling").mkdir(parents=True)
    (root / "gambling" / "domains").write_text("casino.test\n\n")
    (root / "gambling" / "urls").write_text("games.test/Poker/\n")
    (root / "news").mkdir()
    (root / "news" / "domains").write_text("news.test\n")
    return root


def test_url_blacklist_refuses_listed_hosts_in_every_form(workdir, proxies, nginx, dns_server):
    server = dns_server(addresses={"test": "127.0.0.1"})
    p = started(proxies, server,
                urlblacklist(lists(workdir), "false", entry("block", blacklists="gambling")))
    port = nginx.port
    for url in [f"http://casino.test:{port}/index.html", f"http://WWW.CASINO.TEST:{port}/",
                f"http://casino.test.:{port}/", f"http://games.test:{port}/poker/x"]:
        code, body = curl(p, url)
        assert code == 403, url
        assert b"blacklisted gambling category" in body, url
    head, body = ask(p, f"GET /index.html HTTP/1.1\r\nHost: Casino.Test.:{port}\r\n\r\n")
    assert head[0] == 403 and b"gambling" in body
    for url in [f"http://notcasino.test:{port}/index.html", f"http://games.test:{port}/index.html",
                f"http://news.test:{port}/index.html"]:
        code, body = curl(p, url)
        assert code == 200 and body == PAGES["index.html"], url
    assert "loaded 2 categories" in p.log_text()
    assert "match found in gambling category" in p.log_text()
    assert wait_for(lambda: p.access.exists() and p.access.read_text().count("TCP_DENIED") >= 5)
    assert wait_for(lambda: p.extended.exists() and "urlbl" in p.extended.read_text())


def test_url_blacklist_paths_in_every_form(workdir, proxies, nginx, dns_server):
    """A listed path is refused however the request writes it: escapes of unreserved
    characters, dot segments and doubled slashes."""
    server = dns_server(addresses={"test": "127.0.0.1"})
    root = lists(workdir)
    (root / "gambling" / "urls").write_text("games.test/Poker/\ngames.test/a//b/\n")
    p = started(proxies, server, urlblacklist(root, "false", entry("block", blacklists="gambling")))
    base = f"http://games.test:{nginx.port}"
    for path in ["/poker/x", "/%50oker/x", "//poker/x", "/./poker/x", "/x/../poker/x",
                 "/%2e%2e/poker/x", "/a/b/", "/a///b/c"]:
        head, body = ask(p, f"GET {base}{path} HTTP/1.1\r\nHost: x\r\n\r\n")
        assert head[0] == 403 and b"gambling" in body, path
    for path in ["/index.html", "/index.html?/poker/"]:
        head, _ = ask(p, f"GET {base}{path} HTTP/1.1\r\nHost: x\r\n\r\n")
        assert head[0] == 200, path


def test_allow_first_with_no_allow_entry_refuses_everything(workdir, proxies, nginx, dns_server):
    server = dns_server(addresses={"test": "127.0.0.1"})
    p = start_resolving(proxies, server, urlblacklist(lists(workdir), "true"))
    code, body = curl(p, f"http://notcasino.test:{nginx.port}/index.html")
    assert code == 403 and b"blacklisted" in body


WEB = {name: "127.0.0.1" for name in ["bad.test", "good.test", "odd.test"]}


def test_dnsbl_refuses_listed_domains_with_their_answer(proxies, nginx, dns_server):
    server = dns_server(addresses=WEB,
                        records={"bad.test.bl.test": "127.0.0.2",
                                 "odd.test.bl.test": "10.9.9.9"})
    p = started(proxies, server, dnsbl("bl.test", "127.0.0.2-127.0.0.255"))
    port = nginx.port
    for url in [f"http://www.bad.test:{port}/index.html", f"http://BAD.test.:{port}/"]:
        code, body = curl(p, url)
        assert code == 403, url
    for url in [f"http://good.test:{port}/index.html", f"http://odd.test:{port}/index.html"]:
        code, body = curl(p, url)
        assert code == 200 and body == PAGES["index.html"], url
    assert "domain www.bad.test is blacklisted" in p.log_text()
    assert wait_for(lambda: p.extended.exists() and "DNSBL" in p.extended.read_text())
    assert "127.0.0.2" in p.extended.read_text()
    # An unlisted host is asked once, not on every request.
    asked = server.queries().count("query[A] good.test.bl.test from")
    assert asked >= 1
    curl(p, f"http://good.test:{port}/index.html")
    assert server.queries().count("query[A] good.test.bl.test from") == asked


def test_dnsbl_with_no_addresses_never_refuses(proxies, nginx, dns_server):
    server = dns_server(addresses=WEB, records={"bad.test.bl.test": "127.0.0.2"})
    p = start_resolving(proxies, server, dnsbl("bl.test", ""))
    code, _ = curl(p, f"http://bad.test:{nginx.port}/index.html")
    assert code == 200
    assert "bl.test" not in server.queries()


def test_dnsbl_with_its_server_gone_lets_requests_through_quickly(proxies, nginx, dns_server):
    server = dns_server(addresses=WEB)
    p = start_resolving(proxies, server, dnsbl("bl.test", "127.0.0.2"))
    server.stop()
    began = time.monotonic()
    code, _ = curl(p, f"http://127.0.0.1:{nginx.port}/index.html")
    assert code == 200 and time.monotonic() - began < 2
