"""The LDAP directory end to end against a real slapd: users log in with their directory password,
access entries follow their directory groups (groupOfNames/member and posixGroup/memberUid), user
names reach the directory escaped, outages never count as wrong passwords, and StartTLS and
LDAPS check the server's certificate."""
import os
import re
import socket
import signal
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import ROOT, wait_for  # noqa: E402
from peers import OddOrigin  # noqa: E402
from proxyfix import proxies  # noqa: E402,F401
from slapd import (PASSWORDS, SERVICE_PASSWORD, Slapd, directory_entry, ldap_section,  # noqa: E402
                   user_dn)

RIGHTS = "<access_flags>proxy,transparent,hostheader,connect</access_flags>"


def group_entry(group):
    return (f"<allow><enabled>true</enabled><comment>{group}</comment>"
            f"<ldap_profiles>cn={group}</ldap_profiles><authenticate>true</authenticate>"
            f"{RIGHTS}</allow>")


ACCESS = ("<access><order>true</order><ntlm_enabled>false</ntlm_enabled>"
          + group_entry("staff") + group_entry("devs") + "</access>")


def shipped_access_block():
    text = (ROOT / "etc" / "filtrella.xml").read_text()
    return re.search(r"<access>.*?</access>", text, re.S).group(0)


def configuration(*entries, enabled=True, access=ACCESS):
    block = ldap_section(*entries, enabled=enabled)
    return lambda text: text.replace(shipped_access_block(), access).replace(
        "</filtrella>", block + "</filtrella>")


@pytest.fixture(scope="module")
def origin():
    o = OddOrigin().route("/ok", lambda head, body, conn: conn.sendall(
        b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")).start()
    yield o
    o.stop()


@pytest.fixture
def slapd(workdir):
    s = Slapd(workdir).start()
    yield s
    s.stop()


def login(proxy, origin, user, password=None):
    """The status of one request through the proxy as user (password: the user's own)."""
    password = PASSWORDS.get(user, "x") if password is None else password
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                        "-x", proxy.url(), "-U", f"{user}:{password}",
                        f"http://127.0.0.1:{origin.port}/ok"],
                       capture_output=True, text=True, timeout=30)
    return int(r.stdout or 0)


def start(proxies, *entries, extra=(), enabled=True, access=ACCESS):
    return proxies.start(config_edit=configuration(*entries, enabled=enabled, access=access),
                         extra=list(extra))


def test_groups_decide_and_no_secret_is_logged(proxies, slapd, origin):
    # Every event-log category, debug included.
    proxy = start(proxies, directory_entry(slapd), extra=["-d", "536870911"])
    assert login(proxy, origin, "alice") == 200            # cn=staff, a groupOfNames member
    assert login(proxy, origin, "carol") == 200            # cn=devs, a posixGroup memberUid
    assert login(proxy, origin, "bob") == 407              # in the directory, in no group
    assert login(proxy, origin, "alice", "wrong") == 407
    assert login(proxy, origin, "nobody", "x") == 407      # not in the directory: PAM refuses
    log = proxy.log_text()
    assert "LDAP: authentication succeeded: user[" + user_dn("alice") + "]" in log
    # The import gave alice's cache entry the staff group, once.
    assert log.count("adding LDAP profile: [cn=staff] to Loginattribute: [alice]") == 1
    for secret in (PASSWORDS["alice"], PASSWORDS["carol"], SERVICE_PASSWORD):
        assert secret not in log


@pytest.mark.parametrize("name", ["*", "a)(uid=*", "x*)(|(objectClass=*"])
def test_user_names_reach_the_directory_escaped(proxies, slapd, origin, name):
    proxy = start(proxies, directory_entry(slapd))
    assert login(proxy, origin, name, "whatever") == 407
    searches = [line for line in slapd.log_text().splitlines() if "SRCH base=" in line]
    # The full import's presence test "(uid=*)" is the only unescaped star slapd ever sees.
    filters = [re.search(r'filter="(.*)"', line).group(1) for line in searches]
    assert all(f.lower().count("(uid=*)") == 0 or "(|(uid=*))" in f.lower() for f in filters)
    escaped = name.replace("\\", "\\5c").replace("*", "\\2a").replace("(", "\\28") \
        .replace(")", "\\29")
    assert any(f"(uid={escaped})".lower() in f.lower() for f in filters), filters


# Every request naming an unknown user used to search the directory for it again: a client
# could make the proxy ask the directory as often as it liked.
def test_unknown_names_are_searched_for_once_a_minute(proxies, slapd, origin):
    proxy = start(proxies, directory_entry(slapd), extra=["-P", "0:0"])
    for name in ["ghost", "ghost", "GHOST"]:
        assert login(proxy, origin, name, "x") == 407
    searches = [line for line in slapd.log_text().splitlines()
                if "SRCH base=" in line and "(uid=ghost)" in line.lower()]
    assert len(searches) == 1, searches
    assert login(proxy, origin, "alice") == 200


def test_parallel_logins_share_the_pool(proxies, slapd, origin):
    # -P 0:0: the password cache is never consulted, so every request binds.
    proxy = start(proxies, directory_entry(slapd), extra=["-P", "0:0"])
    expected = {"alice": 200, "carol": 200, "bob": 407}
    users = list(expected) * 8
    with ThreadPoolExecutor(max_workers=8) as pool:
        statuses = list(pool.map(lambda user: login(proxy, origin, user), users))
    assert statuses == [expected[user] for user in users]


def test_outage_is_no_wrong_password(proxies, slapd, origin):
    proxy = start(proxies, directory_entry(slapd))
    assert login(proxy, origin, "alice") == 200  # leaves pooled connections behind
    slapd.stop()
    assert login(proxy, origin, "carol") == 407  # could not be verified, and not remembered
    slapd.start(load=False)
    # The pooled connections died with the old slapd; carol is verified at once all the same.
    assert login(proxy, origin, "carol") == 200
    assert "password cache: authentication failed for carol" not in proxy.log_text()


def test_new_user_found_on_first_request_with_service_identity(proxies, slapd, origin):
    proxy = start(proxies, directory_entry(slapd))
    # alice's bind leaves a connection bound as alice in the pool; she may not read others.
    assert login(proxy, origin, "alice") == 200
    PASSWORDS["erin"] = "Er1n-pw"
    try:
        slapd.ldapadd(f"dn: {user_dn('erin')}\nobjectClass: inetOrgPerson\nuid: erin\n"
                      f"cn: erin\nsn: erin\nuserPassword: Er1n-pw\n\n")
        slapd.ldapmodify(f"dn: cn=staff,ou=groups,dc=example,dc=org\nchangetype: modify\n"
                         f"add: member\nmember: {user_dn('erin')}\n")
        # Not imported at start-up: found by the one-user lookup, and used on this request.
        assert login(proxy, origin, "erin") == 200
    finally:
        del PASSWORDS["erin"]


def test_login_values_with_a_domain_count_only_in_the_entrys_domain(proxies, slapd, origin):
    people = "ou=people,dc=example,dc=org"
    for uid in ("dave@example.org", "eve@other.org"):
        slapd.ldapadd(f"dn: cn={uid},{people}\nobjectClass: inetOrgPerson\nuid: {uid}\n"
                      f"cn: {uid}\nsn: x\nuserPassword: D-pw\n\n")
        slapd.ldapmodify(f"dn: cn=staff,ou=groups,dc=example,dc=org\nchangetype: modify\n"
                         f"add: member\nmember: cn={uid},{people}\n")
    proxy = start(proxies, directory_entry(slapd))
    # Imported as login "dave" in example.org: found by either name.
    assert login(proxy, origin, "dave@example.org", "D-pw") == 200
    assert login(proxy, origin, "dave", "D-pw") == 200
    assert login(proxy, origin, "example.org\\dave", "D-pw") == 200
    # Another domain's value is not imported, and that domain is asked of no entry.
    assert login(proxy, origin, "eve@other.org", "D-pw") == 407
    assert login(proxy, origin, "eve", "D-pw") == 407


def test_new_user_in_a_directory_without_groups(proxies, slapd, origin):
    # Every directory user may pass; the group search finds no group at all.
    access = ACCESS.replace("cn=staff", "ou=people")
    proxy = start(proxies, directory_entry(slapd, group_filter="(cn=no-such-group)"),
                  access=access)
    PASSWORDS["frank"] = "Fr4nk-pw"
    try:
        slapd.ldapadd(f"dn: {user_dn('frank')}\nobjectClass: inetOrgPerson\nuid: frank\n"
                      f"cn: frank\nsn: frank\nuserPassword: Fr4nk-pw\n\n")
        assert login(proxy, origin, "frank") == 200
    finally:
        del PASSWORDS["frank"]


def test_refresh_follows_group_changes(proxies, slapd, origin):
    # -P 8111:2: the password cache period, and so the directory refresh, is two seconds.
    proxy = start(proxies, directory_entry(slapd), extra=["-P", "8111:2"])
    assert login(proxy, origin, "bob") == 407
    slapd.ldapmodify(f"dn: cn=staff,ou=groups,dc=example,dc=org\nchangetype: modify\n"
                     f"add: member\nmember: {user_dn('bob')}\n")
    assert wait_for(lambda: login(proxy, origin, "bob") == 200, timeout=15, interval=1)


def test_reload_imports_the_directory_it_turns_on(proxies, slapd, origin):
    proxy = start(proxies, directory_entry(slapd), enabled=False)
    assert login(proxy, origin, "alice") == 407
    config = proxy.workdir / "filtrella.xml"
    config.write_text(config.read_text().replace("<ldap><enabled>false</enabled>",
                                                 "<ldap><enabled>true</enabled>"))
    os.kill(proxy.proc.pid, signal.SIGHUP)
    assert wait_for(lambda: "directory refreshed, 3 users cached" in proxy.log_text())
    assert login(proxy, origin, "alice") == 200


def test_a_directory_that_never_answers_costs_only_its_time_out(proxies, slapd, origin):
    # Connections to this socket complete in its backlog, and nothing ever answers on them.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        began = time.monotonic()
        proxy = start(proxies, directory_entry(slapd, port=silent.getsockname()[1], timeout=2))
        assert login(proxy, origin, "alice") == 407  # could not be verified
        assert time.monotonic() - began < 15


def test_disabled_section_leaves_users_to_pam(proxies, slapd, origin):
    proxy = start(proxies, directory_entry(slapd), enabled=False)
    assert login(proxy, origin, "alice") == 407
    assert "SRCH" not in slapd.log_text()


@pytest.mark.parametrize("kind", ["starttls", "ldaps"])
def test_tls_checks_the_server_certificate(proxies, slapd, origin, kind):
    ssl = kind == "ldaps"
    port = slapd.tls_port if ssl else slapd.port
    good = start(proxies, directory_entry(slapd, port=port, ssl=ssl, starttls=not ssl,
                                          ca_file=slapd.ca_file))
    assert login(good, origin, "alice") == 200
    # A certificate from an authority the proxy was not told to trust is refused.
    bad = start(proxies, directory_entry(slapd, port=port, ssl=ssl, starttls=not ssl,
                                         ca_file=slapd.other_ca_file))
    assert login(bad, origin, "alice") == 407
    assert "LDAP: Authentication could not be performed" in bad.log_text() or \
        "DN not found for user alice" in bad.log_text()


def test_tls_checks_the_server_name(proxies, workdir, origin):
    # Signed by the trusted CA, but for another name than the address the proxy connects to.
    other = Slapd(workdir, names="DNS:elsewhere.example").start()
    try:
        proxy = start(proxies, directory_entry(other, starttls=True, ca_file=other.ca_file))
        assert login(proxy, origin, "alice") == 407
        assert "StartTLS failed" in proxy.log_text()
    finally:
        other.stop()


def test_plain_ldap_needs_starttls_turned_off(proxies, slapd, origin):
    # StartTLS is the default; a server certificate from the system store's unknown CA fails.
    proxy = start(proxies, directory_entry(slapd, starttls=True))
    assert login(proxy, origin, "alice") == 407
    assert "StartTLS failed" in proxy.log_text()
