"""Several instances as one: three back instances on 127.0.0.11-13, each with its own cache,
behind a front instance that chooses among them by CARP. Each URL always reaches the same member
(and its cache), and the URLs of a member that dies move to the others while the rest stay. A
front with a cache of its own keeps only the URLs it serves itself: the members' answers are
cached once, by their member."""
import os
import signal
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "cache"))

from cachefix import CacheProxy, fetch, origin  # noqa: E402,F401
from conftest import assert_no_sanitizer_report, free_port, wait_for  # noqa: E402
from peers import port_open  # noqa: E402
from proxyfix import Proxy, curl, with_listener  # noqa: E402

MEMBERS = ["127.0.0.11", "127.0.0.12", "127.0.0.13"]
FRONT = "front.test"  # the front's own name, which it scores URLs under as a member too
from carpref import carp  # noqa: E402,F401


def owner(url, members):
    """The member that scores highest for url; None when the front does (it serves it itself)."""
    best = max(members, key=lambda m: carp(url, m))
    return None if carp(url, FRONT) >= carp(url, best) else best


def rule(host, port):
    return (f"<rule><enabled>true</enabled><proxy_host>{host}</proxy_host>"
            f"<proxy_port>{port}</proxy_port><forward_type>http</forward_type>"
            "<protocols>http,ftp,connect</protocols></rule>")


class Array:
    def __init__(self, workdir, port, front_caching=False):
        self.workdir = Path(workdir)
        self.port = port  # every back instance listens on this port of its own address
        self.front_caching = front_caching  # the front keeps a cache (and an access log) too
        self.backs = {}
        self.front = None

    def start(self):
        for i, address in enumerate(MEMBERS):
            back = CacheProxy(self.workdir / f"back-{i}")
            back.workdir.mkdir()
            back.extra += ["-H", f"back{i}.test"]
            back.config_edit = lambda text, a=address: with_listener(text, a, self.port)
            back.start()
            assert wait_for(lambda a=address: port_open(self.port, a))
            self.backs[address] = back
        front = (CacheProxy if self.front_caching else Proxy)(self.workdir / "front")
        front.workdir.mkdir()
        front.extra = [*front.extra, "-H", FRONT]
        rules = "".join(rule(a, self.port) for a in MEMBERS)
        front.replacements = [("<forwarding>false</forwarding>", "<forwarding>true</forwarding>"),
                              ("<carp>false</carp>", "<carp>true</carp>"),
                              ("<carp_modulus>0</carp_modulus>",
                               "<carp_modulus>0</carp_modulus>" + rules)]
        self.front = front.start()
        return self

    def served(self, url):
        """{member address: cache codes of url in its access log}."""
        return {a: b.codes(url) for a, b in self.backs.items() if b.codes(url)}

    def get(self, url):
        code, _ = curl(self.front, url)
        return code

    def stop(self):
        for back in [*self.backs.values(), self.front]:
            if back.proc.poll() is None:
                back.stop()
                assert_no_sanitizer_report(back.proc.stderr.read().decode(errors="replace"))


@pytest.fixture
def array(workdir, origin):
    a = Array(workdir, free_port())
    try:
        yield a.start()
    finally:
        a.stop()


@pytest.fixture
def caching_array(workdir, origin):
    a = Array(workdir, free_port(), front_caching=True)
    try:
        yield a.start()
    finally:
        a.stop()


def test_each_url_keeps_its_member_and_a_dead_members_urls_move(array, origin):
    paths = [f"/fresh/object{i}.txt" for i in range(30)]
    for path in paths:
        origin.write(path, path.encode() * 20)
    urls = [origin.url(path) for path in paths]
    for _ in range(2):
        for url in urls:
            assert array.get(url) == 200
    # Records are written after the answers: wait until every member has them all.
    expected = {url: owner(url, MEMBERS) for url in urls}
    wait_for(lambda: all(set(array.served(u)) == ({expected[u]} - {None}) for u in urls), 5)
    for url in urls:
        member = expected[url]
        # The same member both times, its cache answering the second; the front's own URLs
        # reach no member.
        assert array.served(url) == ({member: ["TCP_MISS", "TCP_HIT"]} if member else {}), url
    assert set(expected.values()) >= set(MEMBERS), "every member owns some URL"

    dead = MEMBERS[1]
    victim = array.backs[dead]
    os.kill(victim.proc.pid, signal.SIGKILL)
    victim.proc.wait()
    living = [m for m in MEMBERS if m != dead]
    for url in urls:
        assert array.get(url) == 200, url
    moved = {url: owner(url, living) for url in urls}
    want = {}
    for url in urls:
        if expected[url] != dead:
            # Untouched URLs stay where they were, and come from that member's cache.
            assert moved[url] == expected[url]
            member = expected[url]
            want[url] = {member: ["TCP_MISS", "TCP_HIT", "TCP_HIT"]} if member else {}
        else:
            want[url] = {moved[url]: ["TCP_MISS"]} if moved[url] else {}

    def living_codes(url):
        return {m: c for m, c in array.served(url).items() if m != dead}
    wait_for(lambda: all(living_codes(u) == want[u] for u in urls), 5)
    for url in urls:
        assert living_codes(url) == want[url], url
    assert any(expected[u] == dead and moved[u] for u in urls), "some URL moved to a member"
    assert "CARP member 127.0.0.12:%d cannot be reached" % array.port in array.front.log_text()


def test_a_caching_front_keeps_only_the_urls_it_serves_itself(caching_array, origin):
    array = caching_array
    paths = [f"/fresh/shared{i}.txt" for i in range(30)]
    for path in paths:
        origin.write(path, path.encode() * 20)
    urls = [origin.url(path) for path in paths]
    for _ in range(2):
        for url in urls:
            assert fetch(array.front, url)[0] == 200, url
    expected = {url: owner(url, MEMBERS) for url in urls}
    assert None in expected.values() and set(expected.values()) - {None}, \
        "the front and some member own URLs"
    wait_for(lambda: all(set(array.served(u)) == ({expected[u]} - {None}) for u in urls), 5)
    for url in urls:
        member = expected[url]
        if member:
            # The member's cache answers the repeat; the front passes it on without a copy.
            assert array.front.codes(url) == ["TCP_MISS", "TCP_MISS"], url
            assert array.served(url) == {member: ["TCP_MISS", "TCP_HIT"]}, url
        else:
            assert array.front.codes(url) == ["TCP_MISS", "TCP_HIT"], url
            assert array.served(url) == {}, url
