"""IPv6 end to end: the proxy listening on ::1 (and on :: for both families), origins and
CONNECT targets named by IPv6 literals or by a name with an AAAA record only, and IPv6 ranges in
the access entries and the URL filter. Skipped where the machine has no ::1."""
import socket
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "dnsbl"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "filters"))

from conftest import free_port, wait_for  # noqa: E402
from dnsfix import dns_server, with_resolver  # noqa: E402,F401
from filterfix import entry, url_filter  # noqa: E402
from peers import Nginx, port_open  # noqa: E402
from proxyfix import FILES, proxies, with_listener  # noqa: E402,F401


def loopback6():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


pytestmark = pytest.mark.skipif(not loopback6(), reason="no ::1 on this machine")


@pytest.fixture
def nginx6(workdir):
    """nginx listening on [::1] only."""
    n = Nginx(workdir, files=FILES, host="[::1]").start()
    yield n
    n.stop()


def start(proxies, address="::1", sections="", replacements=(), preexec=None):
    """A proxy listening on 127.0.0.1 (the fixture's port) and on address at p.port6."""
    port6 = free_port()

    def edit(text):
        return with_listener(text, address, port6).replace("</filtrella>",
                                                           sections + "</filtrella>")
    p = proxies.start(config_edit=edit, replacements=replacements, preexec=preexec)
    assert wait_for(lambda: port_open(port6, "::1"))
    p.port6 = port6
    return p


def curl6(proxy_url, url, *args):
    r = subprocess.run(["curl", "-sS", "-x", proxy_url, "--max-time", "20", url, "-o", "-",
                        "-w", "\n%{http_code}", *args], capture_output=True, timeout=25)
    body, _, code = r.stdout.rpartition(b"\n")
    return int(code or 0), body


def test_requests_over_ipv6_both_ways(proxies, nginx6):
    """Client to proxy and proxy to origin, each over either family, and CONNECT to [::1]."""
    p = start(proxies, replacements=[("<cportrange>443</cportrange>",
                                      "<cportrange>1-65535</cportrange>")])
    origin = f"http://[::1]:{nginx6.port}/1m.bin"
    for proxy_url, args in [(f"http://[::1]:{p.port6}", ["-6"]),
                            (f"http://127.0.0.1:{p.port}", []),
                            (f"http://[::1]:{p.port6}", ["-p"])]:
        code, body = curl6(proxy_url, origin, *args)
        assert (code, body == FILES["1m.bin"]) == (200, True), (proxy_url, args)


def test_origin_with_an_aaaa_record_only(proxies, nginx6, dns_server):
    server = dns_server(records={"v6only.test": "::1"})
    p = start(proxies, preexec=with_resolver(server.resolv_conf()))
    code, body = curl6(f"http://[::1]:{p.port6}", f"http://v6only.test:{nginx6.port}/1k.bin")
    assert (code, body) == (200, FILES["1k.bin"])


def test_dual_stack_listener_and_ipv6_access_ranges(proxies, nginx6):
    """On :: both families are served; an IPv6 client never matches the IPv4 range."""
    p = start(proxies, address="::", replacements=[(
        "<client_addresses>127.0.0.0-127.255.255.255,::1</client_addresses>",
        "<client_addresses>127.0.0.0-127.255.255.255</client_addresses>")])
    origin = f"http://[::1]:{nginx6.port}/1k.bin"
    assert curl6(f"http://127.0.0.1:{p.port6}", origin)[0] == 200
    assert curl6(f"http://[::1]:{p.port6}", origin)[0] == 403


def test_url_filter_blocks_by_ipv6_range(proxies, nginx6):
    p = start(proxies, sections=url_filter("false", entry("block", comment="v6",
                                                          addresses="::1/128")))
    assert curl6(f"http://[::1]:{p.port6}", f"http://[::1]:{nginx6.port}/1k.bin")[0] == 403
