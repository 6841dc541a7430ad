"""Shared fixtures of the end-to-end tests: the binary under test, free ports, temp dirs."""
import os
import shutil
import tempfile
import socket
import subprocess
import time
from pathlib import Path

import pytest

ROOT = Path(os.environ.get("FRELLA_ROOT", Path(__file__).resolve().parents[2]))
BINARY = Path(os.environ.get("FRELLA_BIN", ROOT / "build" / "asan" / "filtrella"))


def free_port():
    """A loopback TCP port the kernel just handed out."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=10.0, interval=0.05):
    """Polls predicate until it holds; returns its last value."""
    deadline = time.monotonic() + timeout
    value = predicate()
    while not value and time.monotonic() < deadline:
        time.sleep(interval)
        value = predicate()
    return value


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie still answers kill(0); look at its state.
    try:
        state = Path(f"/proc/{pid}/stat").read_text().split(")")[-1].split()[0]
        return state != "Z"
    except FileNotFoundError:
        return False


def cpu_seconds(pid):
    """User plus system CPU time the process has used so far, in seconds."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15; the split leaves the state (field 3) first.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.fixture
def binary():
    assert BINARY.exists(), f"build the proxy first: {BINARY}"
    return BINARY


@pytest.fixture
def workdir():
    """A scratch directory every user can reach and write (the daemon may drop to nobody)."""
    path = Path(tempfile.mkdtemp(prefix="frella-e2e-", dir="/tmp"))
    os.chmod(path, 0o777)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def config_files(workdir):
    """The shipped schema and default configuration, copied so tests may change them."""
    section = workdir / "section.xml"
    config = workdir / "filtrella.xml"
    section.write_text((ROOT / "etc" / "section.xml").read_text())
    # Never the shipped port: a proxy started by `make run` may be using it.
    text = (ROOT / "etc" / "filtrella.xml").read_text()
    config.write_text(text.replace("<port>3128</port>", f"<port>{free_port()}</port>"))
    return section, config


# What the sanitizers print when they find something; a proxy run that prints one fails its test.
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error")


def assert_no_sanitizer_report(stderr):
    for report in SANITIZER_REPORTS:
        assert report not in stderr, stderr


def run(binary, *args, timeout=20, env=None):
    return subprocess.run([str(binary), *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, env=env)
