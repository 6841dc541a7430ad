"""NTLM logins and the LDAP directory: when the authentication service names the user's DN and
groups, the proxy reads the user's directory entry afresh, so that a group the user just joined
counts at once instead of after the next directory refresh."""
import socket
import sys
from pathlib import Path

import pytest

from authservice import AuthService  # noqa: E402
from conftest import wait_for  # noqa: E402
from proxyfix import proxies  # noqa: E402,F401
from ssofix import RIGHTS, origin, shipped_access_block  # noqa: E402,F401
from test_ntlm import head, type1, type3  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "ldap"))
from slapd import BASE, Slapd, directory_entry, ldap_section, user_dn  # noqa: E402

STAFF = f"cn=staff,ou=groups,{BASE}"


def access(port):
    """NTLM through the service; only members of the staff group pass."""
    return ("<access><order>true</order><ntlm_enabled>true</ntlm_enabled>"
            f"<auth_service_host>127.0.0.1</auth_service_host>"
            f"<auth_service_port>{port}</auth_service_port>"
            "<allow><enabled>true</enabled><comment>staff</comment>"
            "<ldap_profiles>cn=staff</ldap_profiles><authenticate>true</authenticate>"
            f"{RIGHTS}</allow></access>")


@pytest.fixture
def service():
    s = AuthService().start()
    yield s
    s.stop()


@pytest.fixture
def slapd(workdir):
    s = Slapd(workdir).start()
    yield s
    s.stop()


def ntlm_status(proxy, origin, user):
    """The status of one request whose NTLM login the service admits as user."""
    url = f"http://127.0.0.1:{origin.port}/ok"
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        s.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\nProxy-Authorization: NTLM {type1()}\r\n"
                  "\r\n".encode())
        assert head(s).startswith(b"HTTP/1.1 407")
        s.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\nProxy-Authorization: NTLM {type3(user)}"
                  "\r\n\r\n".encode())
        return int(head(s).split(b" ", 2)[1])


def test_a_service_login_with_directory_data_reads_the_user_afresh(proxies, service, slapd,
                                                                   origin, workdir):
    block = ldap_section(directory_entry(slapd))
    proxy = proxies.start(
        config_edit=lambda t: t.replace(shipped_access_block(), access(service.port))
                               .replace("</filtrella>", block + "</filtrella>"),
        extra=["-d", "536870911"])
    assert wait_for(lambda: "directory refreshed, 3 users cached" in proxy.log_text())
    # bob was imported in no group.
    assert ntlm_status(proxy, origin, "bob") == 407
    slapd.ldapmodify(f"dn: {STAFF}\nchangetype: modify\nadd: member\nmember: {user_dn('bob')}\n")
    # Without directory data from the service the cached entry stands until the next refresh.
    assert ntlm_status(proxy, origin, "bob") == 407
    service.location = f"{user_dn('bob')};{STAFF}"
    assert ntlm_status(proxy, origin, "bob") == 200
    # The group sticks: later logins find the refreshed entry in the cache.
    service.location = ""
    assert ntlm_status(proxy, origin, "bob") == 200
