"""Access control end to end: allow and deny lists, Basic logins checked by real PAM (pam_wrapper
with a pam_matrix password file), the password cache, and the access-log record of each answer."""
import glob
import os
import re
import socket
import subprocess
from pathlib import Path

import pytest

from conftest import BINARY, ROOT, assert_no_sanitizer_report, wait_for  # noqa: E402
from peers import OddOrigin  # noqa: E402
from proxyfix import Proxy, connect, read_response  # noqa: E402

PASSWORDS = {"bob": "secret", "ann": "pw2"}


def pam_matrix():
    found = glob.glob("/usr/lib/*/pam_wrapper/pam_matrix.so")
    if not found:
        pytest.skip("libpam-wrapper is not installed (scripts/install-deps)")
    return found[0]


def asan_runtime():
    """The sanitizer runtime the binary links (ASan or TSan), which must come first in LD_PRELOAD."""
    out = subprocess.run(["ldd", str(BINARY)], capture_output=True, text=True).stdout
    match = re.search(r"(\S*lib[at]san\.so\S*) => (\S+)", out)
    return [match.group(2)] if match else []


@pytest.fixture
def pam_dir(workdir):
    """A PAM service "filtrella" that checks the users of PASSWORDS with pam_matrix."""
    if any("libtsan" in lib for lib in asan_runtime()):
        # Under ThreadSanitizer the preloaded pam_wrapper never answers the proxy's logins.
        pytest.skip("pam_wrapper logins do not run under ThreadSanitizer")
    directory = workdir / "pam"
    directory.mkdir()
    passdb = directory / "passdb"
    passdb.write_text("".join(f"{u}:{p}:filtrella\n" for u, p in PASSWORDS.items()))
    module = pam_matrix()
    (directory / "filtrella").write_text(f"auth required {module} passdb={passdb}\n"
                                         f"account required {module} passdb={passdb}\n")
    return directory


def pam_env(directory):
    return {"LD_PRELOAD": " ".join(asan_runtime() + ["libpam_wrapper.so"]),
            "PAM_WRAPPER": "1", "PAM_WRAPPER_SERVICE_DIR": str(directory),
            "PAM_WRAPPER_DISABLE_DEEPBIND": "1"}


def test_pam_setup_is_what_the_proxy_will_use(pam_dir):
    env = {**os.environ, **pam_env(pam_dir), "LD_PRELOAD": "libpam_wrapper.so"}
    good = subprocess.run(["pamtester", "filtrella", "bob", "authenticate", "acct_mgmt"],
                          input="secret\n", capture_output=True, text=True, env=env, timeout=20)
    bad = subprocess.run(["pamtester", "filtrella", "bob", "authenticate"],
                         input="nope\n", capture_output=True, text=True, env=env, timeout=20)
    assert good.returncode == 0, good.stderr
    assert bad.returncode != 0


def entry(tag, comment, body="", rights="proxy,transparent,hostheader,connect"):
    return (f"<{tag}><enabled>true</enabled><comment>{comment}</comment>{body}"
            f"<access_flags>{rights}</access_flags></{tag}>")


def addresses(ranges):
    return f"<client_addresses>{ranges}</client_addresses>"


AUTH = "<authenticate>true</authenticate>"


def access_block(allow_first, items):
    return (f"<access><order>{'true' if allow_first else 'false'}</order>"
            f"<ntlm_enabled>false</ntlm_enabled>{items}</access>")


def shipped_access_block():
    text = (ROOT / "etc" / "filtrella.xml").read_text()
    return re.search(r"<access>.*?</access>", text, re.S).group(0)


class AccessProxy(Proxy):
    """The proxy with an access section of the test's own, PAM through pam_wrapper, both logs."""

    def __init__(self, workdir, pam_dir, allow_first, items, extra=()):
        super().__init__(workdir)
        self.replacements = [(shipped_access_block(), access_block(allow_first, items))]
        self.env = pam_env(pam_dir)
        self.access_log = Path(workdir) / "access.log"
        self.extended_log = Path(workdir) / "extended.log"
        self.extra = ["-a", str(self.access_log), "-e", str(self.extended_log), *extra]

    def stop(self):
        code = super().stop()
        stderr = self.proc.stderr.read().decode(errors="replace")
        assert_no_sanitizer_report(stderr)
        return code

    def records(self):
        """(user, status, filter) of each extended-log record written so far."""
        if not self.extended_log.exists():
            return []
        pattern = re.compile(r'^"[^"]*" \S+ \S+ "([^"]*)" "\d+" \[[^\]]*\] "[^"]*" (\d+) \d+ '
                             r'"[^"]*" "[^"]*" \S+ "([^"]*)"')
        out = []
        for line in self.extended_log.read_text(errors="replace").splitlines():
            m = pattern.match(line)
            if m:
                out.append((m.group(1), int(m.group(2)), m.group(3)))
        return out


def curl(proxy, url, user=None, source=None):
    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
            "-x", proxy.url(), url]
    if user:
        args += ["-U", user]
    if source:
        args += ["--interface", source]
    return int(subprocess.run(args, capture_output=True, text=True, timeout=20).stdout or 0)


@pytest.fixture(scope="module")
def origin():
    o = OddOrigin().route("/ok", lambda head, body, conn: conn.sendall(
        b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")).start()
    yield o
    o.stop()


DENIED = "access-section access policy restrictions"
CHALLENGE = "access-restrictions Proxy Authentication Required"

# (case, allow first, entries, [(curl user, source address, status, log user, log filter)])
CASES = [
    ("deny first, no entries: everyone, anonymously", False, "",
     [(None, None, 200, "anonymous", "- -"),
      ("bob:secret", None, 200, "anonymous", "- -")]),
    ("allow first, no entries: nobody", True, "",
     [(None, None, 403, "-", DENIED), ("bob:secret", None, 407, "-", CHALLENGE)]),
    ("address entry", True, entry("allow", "two", addresses("127.0.0.2")),
     [(None, "127.0.0.2", 200, "anonymous", "- -"), (None, "127.0.0.1", 403, "-", DENIED)]),
    ("interface entry on the proxy's socket", True,
     entry("allow", "socket", "<interfaces>127.0.0.1:*</interfaces>"),
     [(None, None, 200, "anonymous", "- -")]),
    ("interface entry on another port", True,
     entry("allow", "socket", "<interfaces>*:1</interfaces>"),
     [(None, None, 403, "-", DENIED)]),
    ("fixed user and password", True,
     entry("allow", "fixed", "<entry_user>carl</entry_user><entry_password>pw9</entry_password>"),
     [("carl:pw9", None, 200, "carl", "- -"), ("carl:bad", None, 407, "-", CHALLENGE),
      (None, None, 407, "-", CHALLENGE)]),
    ("login through PAM", True, entry("allow", "login", AUTH),
     [(None, None, 407, "-", CHALLENGE), ("bob:secret", None, 200, "bob", "- -"),
      ("bob:wrong", None, 407, "-", CHALLENGE), ("nobody:x", None, 407, "-", CHALLENGE)]),
    ("deny first: credentials do not skip the deny entries", False,
     entry("deny", "all") + entry("allow", "bob only", AUTH + "<entry_user>^bob$</entry_user>"),
     [("anything:x", None, 407, "-", CHALLENGE), ("ann:pw2", None, 407, "-", CHALLENGE),
      ("bob:secret", None, 200, "bob", "- -"), (None, None, 407, "-", CHALLENGE)]),
    ("deny first: a denied address stays denied with credentials", False,
     entry("deny", "two", addresses("127.0.0.2")),
     [(None, "127.0.0.2", 403, "-", DENIED), ("anything:x", "127.0.0.2", 407, "-", CHALLENGE),
      (None, "127.0.0.1", 200, "anonymous", "- -")]),
    ("allow first: a deny entry for one verified user", True,
     entry("allow", "login", AUTH) + entry("deny", "not ann", AUTH + "<entry_user>^ann$</entry_user>"),
     [("bob:secret", None, 200, "bob", "- -"), ("ann:pw2", None, 407, "-", CHALLENGE)]),
]


@pytest.mark.parametrize("case,allow_first,items,requests", CASES, ids=[c[0] for c in CASES])
def test_access_cases(workdir, pam_dir, origin, case, allow_first, items, requests):
    proxy = AccessProxy(workdir, pam_dir, allow_first, items).start()
    try:
        url = f"http://127.0.0.1:{origin.port}/ok"
        for user, source, status, _, _ in requests:
            assert curl(proxy, url, user, source) == status, (case, user, source)
        assert wait_for(lambda: len(proxy.records()) >= len(requests), 5), proxy.records()
        expected = [(log_user, status, log_filter)
                    for _, _, status, log_user, log_filter in requests]
        assert proxy.records() == expected, case
    finally:
        proxy.stop()
    assert "secret" not in proxy.log_text() and "pw9" not in proxy.log_text()


def pam_lines(proxy):
    text = proxy.log_text()
    return (text.count("PAM: authentication succeeded for bob"),
            text.count("password cache: authentication failed for bob"),
            text.count("PAM_AUTH_ERR"))


@pytest.mark.parametrize("cache_off", [False, True], ids=["cached", "uncached"])
def test_password_cache(workdir, pam_dir, origin, cache_off):
    extra = ["-P", "0:0"] if cache_off else []
    proxy = AccessProxy(workdir, pam_dir, True, entry("allow", "login", AUTH), extra).start()
    try:
        url = f"http://127.0.0.1:{origin.port}/ok"
        for _ in range(2):
            assert curl(proxy, url, "bob:secret") == 200
            assert curl(proxy, url, "bob:wrong") == 407
        assert wait_for(lambda: len(proxy.records()) >= 4, 5)
        if cache_off:
            assert pam_lines(proxy) == (2, 0, 2)
        else:
            # Each verdict is asked of PAM once; the repeats are answered from the cache.
            assert pam_lines(proxy) == (1, 1, 1)
    finally:
        proxy.stop()


def test_rights_and_origin_form(workdir, pam_dir, origin):
    proxy = AccessProxy(workdir, pam_dir, True,
                        entry("allow", "proxy only", addresses("127.0.0.2"), rights="proxy") +
                        entry("allow", "login", addresses("127.0.0.1") + AUTH)).start()
    try:
        s = connect(proxy)
        s.sendall(f"GET /ok HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n\r\n".encode())
        (status, headers), _, _ = read_response(s)
        assert status == 401
        assert headers["www-authenticate"] == 'Basic realm="filtrella"'
        s.close()
        s = socket.create_connection(("127.0.0.1", proxy.port), source_address=("127.0.0.2", 0))
        s.sendall(b"CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: x\r\n\r\n")
        (status, _), _, _ = read_response(s)
        assert status == 403
        s.close()
        assert wait_for(lambda: len(proxy.records()) >= 2, 5)
        # Each record is written as its request ends, after the answer went out: the two may
        # land in either order.
        assert sorted(proxy.records()) == [("-", 401, "access-restrictions WWW Authentication Required"),
                                           ("anonymous", 403, "security CONNECT Method")]
    finally:
        proxy.stop()


def test_shipped_configuration_admits_loopback_without_login(workdir, origin):
    proxy = Proxy(workdir).start()
    try:
        assert curl(proxy, f"http://127.0.0.1:{origin.port}/ok") == 200
        assert curl(proxy, f"http://127.0.0.1:{origin.port}/ok", source="127.0.0.2") == 200
    finally:
        proxy.stop()


def test_user_names_cannot_forge_event_log_lines(workdir, pam_dir, origin):
    """A Basic user name with line breaks is logged on one line, its control bytes escaped."""
    import base64
    forged = "2026 01 01 12 00 00 [0] advice forged line"  # no colon: it would end the user
    credentials = base64.b64encode(f"mallory\n{forged}\r\n:x".encode()).decode()
    proxy = AccessProxy(workdir, pam_dir, True, entry("allow", "login", AUTH)).start()
    try:
        # The second refusal comes from the password cache, which names the user.
        for _ in range(2):
            s = connect(proxy)
            s.sendall(f"GET http://127.0.0.1:{origin.port}/ok HTTP/1.1\r\nHost: x\r\n"
                      f"Proxy-Authorization: Basic {credentials}\r\n\r\n".encode())
            (status, _), _, _ = read_response(s)
            assert status == 407
            s.close()
    finally:
        proxy.stop()
    lines = proxy.log_text().splitlines()
    assert not any(line.startswith(forged) for line in lines)
    assert any(line.endswith("failed for mallory\\x0A" + forged + "\\x0D\\x0A")
               for line in lines), "\n".join(lines)


def command(proxy, url, user):
    """The status of a request whose host carries a URL command label (curl refuses its
    brackets)."""
    import base64
    credentials = base64.b64encode(user.encode()).decode()
    with connect(proxy) as s:
        s.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic {credentials}"
                  "\r\n\r\n".encode())
        (status, _), _, _ = read_response(s)
        return status


def test_password_command_flushes_only_the_clients_own_login(workdir, pam_dir, origin):
    rights = "proxy,transparent,hostheader,connect,urlcommands"
    proxy = AccessProxy(workdir, pam_dir, True, entry("allow", "login", AUTH, rights)).start()
    try:
        url = f"http://127.0.0.1:{origin.port}/ok"
        flush = f"http://xx--password[{{}}].127.0.0.1:{origin.port}/ok"
        assert curl(proxy, url, "bob:secret") == 200
        assert curl(proxy, url, "ann:pw2") == 200
        # bob may not flush ann's login: ann's next request is still answered from the cache.
        assert command(proxy, flush.format("ann"), "bob:secret") == 403
        assert curl(proxy, url, "ann:pw2") == 200
        assert command(proxy, flush.format("bob"), "bob:secret") == 200
        assert command(proxy, flush.format("BOB"), "bob:secret") == 200
    finally:
        proxy.stop()
    log = proxy.log_text()
    assert log.count("PAM: authentication succeeded for ann") == 1
    assert "records for user: ann flushed" not in log
    assert "password command refused: ann is not the client's own login" in log
    assert "[IP:127.0.0.1] 1 records for user: bob flushed from cache" in log
