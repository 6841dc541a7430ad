"""HUP reloads: the configuration file is read again, the listeners follow it (an unchanged
address keeps its socket, so no connection attempt to it is refused), and a file that does not
load leaves the running configuration serving."""
import os
import signal
import socket
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from conftest import free_port, wait_for  # noqa: E402
from peers import port_open  # noqa: E402
from proxyfix import FILES, Proxy, nginx, read_response  # noqa: E402,F401


def listen_entry(port):
    return (f"<listen><enabled>true</enabled><comment/><port>{port}</port>"
            f"<address>127.0.0.1</address></listen>")


@pytest.fixture
def make_proxy(workdir):
    started = []

    def make(*ports):
        """A proxy listening on its -L port and on each configured port."""
        p = Proxy(workdir)
        p.config_edit = lambda text: text.replace(
            "<network>", "<network>" + "".join(listen_entry(port) for port in ports))
        started.append(p.start())
        assert all(wait_for(lambda port=port: port_open(port)) for port in ports)
        return p

    yield make
    for p in started:
        p.stop()
        stderr = p.proc.stderr.read().decode(errors="replace")
        assert "ERROR: AddressSanitizer" not in stderr, stderr
        assert "runtime error" not in stderr, stderr


def served(port, url):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            head, body, _ = read_response(s)
            return head is not None and (head[0], body) == (200, FILES["1k.bin"])
    except OSError:
        return False


def rewrite(proxy, old, new):
    config = proxy.workdir / "filtrella.xml"
    text = config.read_text()
    assert old in text
    config.write_text(text.replace(old, new))


class Hammer:
    """Connects to ports again and again on threads of its own, counting refusals."""

    def __init__(self, ports):
        self.stopping = threading.Event()
        self.attempts = {port: 0 for port in ports}
        self.refused = {port: 0 for port in ports}
        self.threads = [threading.Thread(target=self._run, args=(port,), daemon=True)
                        for port in ports]
        for t in self.threads:
            t.start()

    def _run(self, port):
        while not self.stopping.is_set():
            self.attempts[port] += 1
            try:
                socket.create_connection(("127.0.0.1", port), timeout=2).close()
            except ConnectionRefusedError:
                self.refused[port] += 1
            except OSError:
                pass
            time.sleep(0.002)

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(5)


def test_hup_reopens_listeners_and_never_refuses_an_unchanged_address(make_proxy, nginx):
    url = f"http://127.0.0.1:{nginx.port}/1k.bin"
    kept, moved, new = free_port(), free_port(), free_port()
    proxy = make_proxy(kept, moved)
    rewrite(proxy, listen_entry(moved), listen_entry(new))
    hammer = Hammer([proxy.port, kept])
    try:
        time.sleep(0.3)
        os.kill(proxy.proc.pid, signal.SIGHUP)
        assert wait_for(lambda: port_open(new), timeout=5), "the new address does not answer"
        time.sleep(0.3)
        # A second HUP with nothing changed keeps every socket as it is.
        os.kill(proxy.proc.pid, signal.SIGHUP)
        time.sleep(0.5)
    finally:
        hammer.stop()
    assert all(hammer.attempts[port] > 50 for port in hammer.attempts), hammer.attempts
    assert hammer.refused == {proxy.port: 0, kept: 0}, hammer.refused
    assert not port_open(moved)
    for port in (proxy.port, kept, new):
        assert served(port, url), port
    assert proxy.proc.poll() is None


@pytest.mark.parametrize("flaw", [
    ("<tunnel_timeout>300</tunnel_timeout>", "<tunnel_timeout>soon</tunnel_timeout>"),
    ("</filtrella>", ""),
    # A choice its list does not hold: a parent that would never be used.
    ("</forward>", "<rule><enabled>true</enabled><proxy_host>127.0.0.1</proxy_host>"
                   "<proxy_port>3129</proxy_port><protocols>htp,ftp</protocols></rule></forward>"),
])
def test_hup_with_a_file_that_does_not_load_keeps_the_running_configuration(make_proxy, nginx,
                                                                            flaw):
    url = f"http://127.0.0.1:{nginx.port}/1k.bin"
    old, new = free_port(), free_port()
    proxy = make_proxy(old)
    rewrite(proxy, listen_entry(old), listen_entry(new))
    rewrite(proxy, *flaw)
    os.kill(proxy.proc.pid, signal.SIGHUP)
    assert wait_for(lambda: "refused on HUP" in proxy.log_text(), timeout=5)
    time.sleep(0.3)
    assert proxy.proc.poll() is None
    assert not port_open(new)
    for port in (proxy.port, old):
        assert served(port, url), port
