"""Installation: the files `make install` lays out, their modes, the service unit as systemd reads
it, the logrotate file, and the configuration check the unit runs before it starts the proxy."""
import os
import shutil
import stat
import subprocess

import pytest

from conftest import BINARY, ROOT

INSTALL = ROOT / "scripts" / "install-files"


def install(env):
    subprocess.run([str(INSTALL), str(BINARY)], check=True, timeout=60,
                   env=dict(os.environ, **env))


def mode(path):
    return stat.S_IMODE(path.stat().st_mode)


def test_destdir_layout_and_modes(workdir):
    dest = workdir / "root"
    install({"DESTDIR": str(dest), "PREFIX": "/usr"})
    expected = {
        "usr/sbin/filtrella": 0o755,
        "etc/filtrella/filtrella.xml": 0o600,  # may hold passwords
        "etc/filtrella/section.xml": 0o644,
        "usr/share/man/man8/filtrella.8": 0o644,
        "usr/lib/systemd/system/filtrella.service": 0o644,
        "etc/logrotate.d/filtrella": 0o644,
    }
    for name, bits in expected.items():
        assert mode(dest / name) == bits, name
    # An installed configuration is the administrator's: a second install keeps it.
    config = dest / "etc/filtrella/filtrella.xml"
    config.write_text(config.read_text() + "<!-- edited -->\n")
    install({"DESTDIR": str(dest), "PREFIX": "/usr"})
    assert config.read_text().endswith("<!-- edited -->\n")


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze missing")
def test_unit_verifies_and_its_check_passes(workdir):
    prefix = workdir / "prefix"
    install({"PREFIX": str(prefix), "SYSCONFDIR": str(prefix / "etc")})
    unit = prefix / "lib/systemd/system/filtrella.service"
    r = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True, text=True,
                       timeout=60, env=dict(os.environ, MANPATH=str(prefix / "share/man")))
    assert r.returncode == 0, r.stdout + r.stderr
    text = unit.read_text()
    for needed in ("NoNewPrivileges=yes", "ProtectSystem=strict", "PrivateTmp=yes",
                   "ProtectHome=yes", "CapabilityBoundingSet=CAP_NET_BIND_SERVICE",
                   "RestrictAddressFamilies=", "ExecReload=/bin/kill -HUP $MAINPID",
                   "User=filtrella"):
        assert needed in text, needed
    check = next(line for line in text.splitlines() if line.startswith("ExecStartPre="))
    r = subprocess.run(check.split("=", 1)[1].split(), capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
    assert (r.returncode, r.stdout) == (0, "configuration OK\n")


@pytest.mark.skipif(shutil.which("logrotate") is None, reason="logrotate missing")
def test_logrotate_file_parses(workdir):
    logs = workdir / "logs"
    logs.mkdir()
    (logs / "access.log").write_text("x\n")
    conf = workdir / "logrotate.conf"
    conf.write_text((ROOT / "packaging/filtrella.logrotate").read_text()
                    .replace("/var/log/filtrella", str(logs)))
    # Debug mode reads and plans without touching files or running the signal script.
    r = subprocess.run(["logrotate", "-d", "-s", str(workdir / "state"), str(conf)],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert "error" not in r.stderr.lower(), r.stderr
