"""The DN cache in the web interface against a real slapd: the "/ldapcache" export for scripts
(the interface right, and the entry's login when it has one) and the "ldap" page's look-up of
named users."""
import base64
import sys
from pathlib import Path

import pytest

from conftest import wait_for  # noqa: E402
from proxyfix import proxies  # noqa: E402,F401
from slapd import BASE, Slapd, directory_entry, ldap_section, user_dn  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "web"))
from webfix import PASSWORD, USER, Client, admin_replacements  # noqa: E402

ALICE_LINE = f"alice\t{user_dn('alice')}\tuid=alice,ou=people,dc=example,dc=org,cn=staff,ou=groups\n"


@pytest.fixture
def slapd(workdir):
    s = Slapd(workdir).start()
    yield s
    s.stop()


def start(proxies, slapd, replacements=()):
    block = ldap_section(directory_entry(slapd))
    proxy = proxies.start(list(replacements),
                          config_edit=lambda t: t.replace("</filtrella>", block + "</filtrella>"))
    assert wait_for(lambda: "directory refreshed, 3 users cached" in proxy.log_text())
    return proxy


def basic(user, password):
    return {"Authorization": "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()}


def test_the_dn_cache_export_needs_the_interface_right_and_the_login(proxies, slapd):
    plain = start(proxies, slapd)
    reader = start(proxies, slapd, admin_replacements(login=False))
    admin = start(proxies, slapd, admin_replacements())
    cases = [
        # proxy, request headers, status
        (plain, {}, 403),
        (reader, {}, 200),
        (admin, {}, 401),
        (admin, basic(USER, "wrong"), 401),
        (admin, basic(USER, PASSWORD), 200),
    ]
    for proxy, headers, status in cases:
        code, answer, text = Client(proxy).get("/ldapcache", headers=headers)
        assert code == status, (proxy.workdir, headers)
        if status != 200:
            assert user_dn("alice") not in text
            continue
        assert answer["Content-Type"] == "text/xml"
        assert answer["Cache-Control"] == "no-cache" and answer["Last-Modified"]
        assert answer["Connection"] == "close"
        lines = text.splitlines(keepends=True)
        assert ALICE_LINE in lines and len(lines) == 3, text
    # The interface's own login opens it too.
    logged_in = Client(admin)
    logged_in.login()
    code, _, text = logged_in.get("/ldapcache")
    assert code == 200 and ALICE_LINE in text


def test_the_ldap_page_looks_up_named_users(proxies, slapd):
    proxy = start(proxies, slapd, admin_replacements(login=False))
    code, _, page = Client(proxy).get("/ldap?upn=ALICE%40example.org,%20ghost,%3Cb%3E")
    assert code == 200 and 'name="upn"' in page
    assert f"<td>alice</td><td>{user_dn('alice')}</td><td>example.org</td>" in page
    assert "<td>ghost</td><td></td><td>No matching Domain</td><td>No matching groups</td>" in page
    assert "<td>&lt;b&gt;</td>" in page and "<b>" not in page.split("</form>", 1)[1]
    # Users not named are not listed; without names every cached user is.
    assert "uid=bob" not in page
    _, _, page = Client(proxy).get("/ldap")
    assert all(user_dn(uid) in page for uid in ("alice", "bob", "carol"))
