"""Fixtures of the cache tests: nginx with locations that answer with chosen cache headers, and
the proxy in a non-UTC time zone with its access log, read back by URL."""
import gzip
import os
import time
from pathlib import Path

import pytest

from conftest import assert_no_sanitizer_report, wait_for  # noqa: F401
from peers import Nginx
from proxyfix import Proxy, curl  # noqa: F401

# Files under each location; paths below name them as /<location>/<file>.
BODIES = {
    "small.txt": b"cached text\n" * 50,
    "1k.bin": os.urandom(1024),
    "big.bin": os.urandom(3 * 1024 * 1024 + 17),
}

LOCATIONS = {
    "fresh": 'add_header Cache-Control "max-age=3600";',
    "short": 'add_header Cache-Control "max-age=1";',
    "expires": 'add_header Expires "Thu, 01 Jan 2037 00:00:00 GMT";',
    "expired": 'add_header Expires "Thu, 01 Jan 1998 00:00:00 GMT";',
    "lm": "",
    "nostore": 'add_header Cache-Control "no-store, max-age=3600";',
    "private": 'add_header Cache-Control "private, max-age=3600";',
    "nocache": 'add_header Cache-Control "no-cache";',
    "cookie": 'add_header Cache-Control "max-age=3600"; add_header Set-Cookie "session=1";',
    "vary": 'add_header Cache-Control "max-age=3600"; add_header Vary "User-Agent";',
    "varystar": 'add_header Cache-Control "max-age=3600"; add_header Vary "*";',
    "varylang": 'add_header Cache-Control "max-age=3600"; '
                'add_header Vary "Accept-Language, Accept-Encoding";',
    "varycookie": 'add_header Cache-Control "max-age=3600"; add_header Vary "Cookie";',
    # A body of its own for each User-Agent.
    "agent": 'add_header Cache-Control "max-age=3600"; add_header Vary "User-Agent"; '
             'return 200 "for $http_user_agent\\n";',
    # Precompressed files: the gzip answer has a length, so it can be kept.
    "gz": 'add_header Cache-Control "max-age=3600"; gzip_static on; gzip_vary on; '
          'gzip_proxied any;',
    "revalidate": 'add_header Cache-Control "max-age=1, must-revalidate";',
    # About three seconds for small.txt.
    "slow": 'add_header Cache-Control "max-age=3600"; limit_rate 200;',
    # Expired at once in full, an hour fresh in a 304 (any If-Modified-Since after the file's
    # time gets one).
    "renewed": "add_header Cache-Control $renewed_control; if_modified_since before;",
    # A field of the origin's that a rewriting entry may change for one profile's clients.
    "tagged": 'add_header Cache-Control "max-age=3600"; add_header X-Origin "plain";',
    # Any path: a small answer of its own, cacheable, for floods of distinct URLs.
    "any": 'add_header Cache-Control "max-age=3600"; return 200 "any $uri\\n";',
}

# The Cache-Control of the "renewed" location: another one for conditional requests.
MAPS = """map $http_if_modified_since $renewed_control {
        "" "max-age=0";
        default "max-age=3600";
    }
"""


class CacheOrigin(Nginx):
    """nginx serving every file of BODIES under each location of LOCATIONS."""

    def __init__(self, workdir):
        files = {f"{loc}/{name}": data for loc in LOCATIONS for name, data in BODIES.items()}
        files.update({f"gz/{name}.gz": gzip.compress(data) for name, data in BODIES.items()})
        super().__init__(workdir, files=files)

    def config(self):
        text = super().config()
        blocks = "".join(f"location /{loc}/ {{ {extra} }}\n" for loc, extra in LOCATIONS.items())
        text = text.replace("    server {", MAPS + "    server {")
        return text.replace(f"root {self.root};", f"root {self.root};\n{blocks}")

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def write(self, path, data, mtime=None):
        """Changes a served file; mtime (seconds since the epoch) sets its Last-Modified."""
        target = self.root / path.lstrip("/")
        target.write_bytes(data)
        if mtime is not None:
            os.utime(target, (mtime, mtime))


class CacheProxy(Proxy):
    """The proxy with an access log, under TZ (a zone with daylight saving by default)."""

    def __init__(self, workdir, tz="Europe/Berlin"):
        super().__init__(workdir)
        self.access = self.workdir / "access.log"
        self.extra = ["-a", str(self.access)]
        self.env = {"TZ": tz}
        self.caching = True
        self.requests = 0  # requests sent through fetch

    def records(self):
        if not self.access.exists():
            return []
        lines = self.access.read_text(errors="replace").splitlines()
        return [line for line in lines if line and not line.startswith("#")]

    def codes(self, url):
        """The cache codes of the access-log records of url, in order, once every request sent
        through fetch has its record (records are written after the answer)."""
        wait_for(lambda: len(self.records()) >= self.requests, 5)
        codes = []
        for line in self.records():
            fields = line.split()
            if len(fields) > 6 and fields[6] == url:
                codes.append(fields[3].split("/")[0])
        return codes

    def last_code(self, url):
        codes = self.codes(url)
        return codes[-1] if codes else None


@pytest.fixture
def origin(workdir):
    n = CacheOrigin(workdir).start()
    yield n
    n.stop()


class CacheProxies:
    """Proxies started one after another; each is stopped by PID and checked for sanitizer
    reports at the end (a proxy killed on purpose is left out of that check)."""

    def __init__(self, workdir):
        self.workdir = Path(workdir)
        self.started = []

    def start(self, replacements=(), tz="Europe/Berlin", directory=None):
        d = self.workdir / (directory or f"proxy-{len(self.started)}")
        d.mkdir(exist_ok=True)
        p = CacheProxy(d, tz)
        p.replacements = list(replacements)
        self.started.append(p.start())
        return p

    def stop_all(self):
        for p in self.started:
            if p.proc.poll() is None or p.proc.returncode != -9:
                p.stop()
                if p.proc.returncode != -9:
                    assert_no_sanitizer_report(p.proc.stderr.read().decode(errors="replace"))


@pytest.fixture
def cproxies(workdir):
    started = CacheProxies(workdir)
    yield started
    started.stop_all()


@pytest.fixture
def cproxy(cproxies):
    return cproxies.start()


def fetch(proxy, url, *args):
    """(status, headers dict, body) of a GET through the proxy."""
    import subprocess
    proxy.requests += 1
    r = subprocess.run(["curl", "-sS", "-x", proxy.url(), "--max-time", "20", "-D", "-", url,
                        "-o", "/dev/stdout", *args], capture_output=True, timeout=25)
    data = r.stdout
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0] else 0
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(b":")
        headers[k.strip().lower().decode()] = v.strip().decode()
    return status, headers, body


def store_config(path, size="64M", md5="true"):
    """The replacement that adds a disk store entry to the shipped configuration."""
    return ("    <refresh>\n", f"""    <store>
      <enabled>true</enabled>
      <comment>test store</comment>
      <profiles/>
      <path>{path}</path>
      <size_limit>{size}</size_limit>
      <clean_amount>0</clean_amount>
      <md5>{md5}</md5>
    </store>
    <refresh>
""")


def settle():
    """Lets a record or a journal line reach its file."""
    time.sleep(0.2)
