"""Logging in to a parent proxy that demands NTLM: squid with its fake NTLM helper as the parent;
a POST through it reaches the origin exactly once, whole, and a GET logs in when challenged."""
import os
import subprocess

import pytest

from peers import Squid  # noqa: E402
from proxyfix import proxies  # noqa: E402,F401
from ssofix import origin  # noqa: E402,F401

HELPER = "/usr/lib/squid/ntlm_fake_auth"


@pytest.fixture
def parent(workdir):
    if not os.access(HELPER, os.X_OK):
        pytest.skip("squid's fake NTLM helper is not installed")
    s = Squid(workdir)
    s.access_rules = (f"auth_param ntlm program {HELPER}\nauth_param ntlm children 2\n"
                      "acl users proxy_auth REQUIRED\nhttp_access allow users\n"
                      "http_access deny all")
    s.start()
    yield s
    s.stop()


def through(parent, domain):
    rule = (f"<rule><enabled>true</enabled><proxy_host>127.0.0.1</proxy_host>"
            f"<proxy_user>alice</proxy_user><proxy_password>secret</proxy_password>"
            f"<proxy_domain>{domain}</proxy_domain>"
            f"<proxy_port>{parent.port}</proxy_port><forward_type>http</forward_type>"
            f"<protocols>http</protocols></rule>")
    return [("<forwarding>false</forwarding>", f"<forwarding>true</forwarding>{rule}")]


def test_post_through_an_ntlm_parent_arrives_once(proxies, parent, origin, workdir):
    proxy = proxies.start(through(parent, "EXAMPLE"))
    body = os.urandom(100_000).hex().encode()
    (workdir / "body").write_bytes(body)
    origin.seen.clear()
    r = subprocess.run(["curl", "-sS", "--max-time", "20", "-x", proxy.url(), "-o", "-", "-w",
                        "\n%{http_code}", "--data-binary", f"@{workdir / 'body'}",
                        f"http://127.0.0.1:{origin.port}/echo"], capture_output=True, timeout=30)
    out, _, code = r.stdout.rpartition(b"\n")
    assert code == b"200" and out == body
    assert origin.seen == [body]


def test_a_get_answers_the_parents_challenge(proxies, parent, origin, workdir):
    # No domain: nothing is sent ahead; the parent's 407 "NTLM" is answered when it comes.
    proxy = proxies.start(through(parent, ""))
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                        "-x", proxy.url(), f"http://127.0.0.1:{origin.port}/ok"],
                       capture_output=True, text=True, timeout=30)
    assert r.stdout == "200"
