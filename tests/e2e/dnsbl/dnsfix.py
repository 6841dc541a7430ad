"""A real DNS server for the blacklist tests: dnsmasq on a loopback address of its own, and the
proxy started in a mount namespace whose /etc/resolv.conf names that server only."""
import ctypes
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import wait_for

# The filter tests' helpers (sections, entries, the nginx fixture) serve these tests too.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "filters"))
from filterfix import section  # noqa: E402

DNSMASQ = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"
CLONE_NEWNS = 0x00020000
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18


def udp_port_free(address, port=53):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind((address, port))
        except OSError:
            return False
        return True


class Dnsmasq:
    """dnsmasq answering only what its options say: `addresses` maps a domain (and every name
    under it) to an IPv4 address, `records` maps exact names to addresses, `mx` is a list of
    (name, exchange, preference); every other name under .test is answered NXDOMAIN."""

    def __init__(self, workdir, addresses=None, records=None, mx=()):
        self.dir = Path(workdir)
        # Port 53 is what resolv.conf can name; an address of its own keeps parallel runs apart.
        self.address = next(a for a in (f"127.53.{random.randint(1, 254)}."
                                        f"{random.randint(1, 254)}" for _ in range(50))
                            if udp_port_free(a))
        self.addresses = dict(addresses or {})
        self.records = dict(records or {})
        self.mx = list(mx)
        self.proc = None

    def args(self):
        args = [DNSMASQ, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                "--no-hosts", "--bind-interfaces", f"--listen-address={self.address}",
                "--port=53", "--user=root", "--pid-file=", "--local=/test/",
                "--log-facility=" + str(self.dir / f"dnsmasq-{self.address}.log"), "--log-queries"]
        args += [f"--address=/{name}/{ip}" for name, ip in self.addresses.items()]
        args += [f"--host-record={name},{ip}" for name, ip in self.records.items()]
        args += [f"--mx-host={name},{host},{pref}" for name, host, pref in self.mx]
        return args

    def start(self):
        self.proc = subprocess.Popen(self.args(), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        if not wait_for(lambda: not udp_port_free(self.address) or self.proc.poll() is not None):
            raise RuntimeError("dnsmasq did not start")
        if self.proc.poll() is not None:
            raise RuntimeError("dnsmasq did not start: " + self.proc.stderr.read().decode())
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=5)

    def queries(self):
        log = self.dir / f"dnsmasq-{self.address}.log"
        return log.read_text(errors="replace") if log.exists() else ""

    def resolv_conf(self):
        path = self.dir / f"resolv-{self.address}.conf"
        path.write_text(f"nameserver {self.address}\noptions timeout:1 attempts:1\n")
        return path


def with_resolver(resolv_conf):
    """A preexec function: the child gets a mount namespace of its own in which
    /etc/resolv.conf is resolv_conf, so the proxy asks the test's server and nothing else."""
    libc = ctypes.CDLL(None, use_errno=True)

    def preexec():
        if libc.unshare(CLONE_NEWNS) != 0:
            raise OSError(ctypes.get_errno(), "unshare")
        if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
            raise OSError(ctypes.get_errno(), "mount private")
        if libc.mount(str(resolv_conf).encode(), b"/etc/resolv.conf", None, MS_BIND, None) != 0:
            raise OSError(ctypes.get_errno(), "mount resolv.conf")
    return preexec


@pytest.fixture
def dns_server(workdir):
    """dns_server(**options): a started Dnsmasq, stopped after the test."""
    started = []

    def start(**options):
        server = Dnsmasq(workdir, **options).start()
        started.append(server)
        return server
    yield start
    for server in started:
        server.stop()


def start_resolving(proxies, server, *sections, extra=()):
    """A proxy whose resolver is server, with the given sections added to its configuration."""
    text = "".join(sections)
    return proxies.start(config_edit=lambda c: c.replace("</filtrella>", text + "</filtrella>"),
                         extra=extra, preexec=with_resolver(server.resolv_conf()))


def urlblacklist(directory, order, *entries, template=""):
    return section("urlblacklist", f"<enabled>true</enabled><order>{order}</order>"
                   f"<directory>{directory}</directory><template>{template}</template>" +
                   "".join(entries))


def dnsbl(zone, addresses, template=""):
    return section("dnsbl", f"<enabled>true</enabled><template>{template}</template>"
                   f"<zone>{zone}</zone><addresses>{addresses}</addresses>")
