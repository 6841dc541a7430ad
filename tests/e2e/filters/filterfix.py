"""Helpers of the filter tests: nginx with gzip on, pages, and proxies started with filter
sections added to the shipped configuration."""
import pytest

from peers import Nginx
from proxyfix import connect, read_response


KEYWORD = b"forbiddenword"
PAGES = {
    "index.html": b"<html><body>hello world</body></html>\n" * 20,
    "kw.html": b"<html><body>some " + KEYWORD + b" here</body></html>\n" * 20,
    "minor.html": b"<html><body>a minor thing</body></html>\n" * 20,
    # A NUL byte before the keyword hides nothing.
    "nul.html": b"<html>\0\0 binary junk \0" + KEYWORD + b"</html>\n" * 20,
    "secret/page.html": b"<html>secret</html>\n",
    "1k.bin": bytes(range(256)) * 4,
}
# A host that cannot resolve, refused by the resolver without asking any name server.
UNRESOLVABLE = "no!such.host"


class GzipNginx(Nginx):
    """nginx that compresses its HTML pages for clients that accept gzip."""

    def config(self):
        return super().config().replace(
            "access_log off;", "access_log off; gzip on; gzip_proxied any; gzip_min_length 1; "
            "gzip_types text/html text/plain;")


@pytest.fixture
def nginx(workdir):
    n = GzipNginx(workdir, files=PAGES).start()
    yield n
    n.stop()


def entry(tag, **fields):
    body = "".join(f"<{k}>{v}</{k}>" for k, v in fields.items())
    return f"<{tag}><enabled>true</enabled>{body}</{tag}>"


def section(name, body):
    return f"<{name}>{body}</{name}>"


def start(proxies, *sections, extra=()):
    """A proxy whose configuration holds the given sections."""
    text = "".join(sections)
    return proxies.start(config_edit=lambda c: c.replace("</filtrella>", text + "</filtrella>"),
                         extra=extra)


def logged(proxies, *sections):
    """start, with the access log at p.access and the extended one at p.extended."""
    index = len(proxies.started)
    access = proxies.workdir / f"access-{index}.log"
    extended = proxies.workdir / f"extended-{index}.log"
    p = start(proxies, *sections, extra=["-a", str(access), "-e", str(extended)])
    p.access, p.extended = access, extended
    return p


def ask(proxy, request):
    s = connect(proxy)
    s.sendall(request.encode() if isinstance(request, str) else request)
    head, body, _ = read_response(s)
    s.close()
    return head, body


def url_filter(order, *entries, template=""):
    return section("url-filtering", f"<enabled>true</enabled><order>{order}</order>"
                   f"<template>{template}</template>" + "".join(entries))


def keywords(threshold, *entries):
    return section("keywords-filtering", f"<enabled>true</enabled><threshold>{threshold}"
                   "</threshold><template></template>" + "".join(entries))


def rewrites(*entries):
    return section("rewrite", "<enabled>true</enabled>" + "".join(entries))
