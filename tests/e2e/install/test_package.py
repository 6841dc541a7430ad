"""The Debian package that `make deb` builds: it installs with apt, creates its user, gives it the
configuration, logs and cache, passes its own configuration check, and purges cleanly. It changes
the machine (a package and a system user), so it runs only when FRELLA_DEB names the .deb."""
import os
import pwd
import stat
import subprocess
from pathlib import Path

import pytest

DEB = os.environ.get("FRELLA_DEB", "")

pytestmark = pytest.mark.skipif(not DEB or os.geteuid() != 0,
                                reason="set FRELLA_DEB to a built .deb (as root) to run")


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def owner_mode(path):
    st = Path(path).stat()
    return pwd.getpwuid(st.st_uid).pw_name, stat.S_IMODE(st.st_mode)


def test_package_installs_checks_and_purges():
    r = run("apt-get", "install", "-y", "--no-install-recommends", str(Path(DEB).resolve()))
    assert r.returncode == 0, r.stdout + r.stderr
    try:
        assert pwd.getpwnam("filtrella")
        assert owner_mode("/etc/filtrella/filtrella.xml") == ("filtrella", 0o600)
        assert owner_mode("/etc/filtrella") == ("filtrella", 0o750)
        for directory in ("/var/log/filtrella", "/var/cache/filtrella"):
            assert owner_mode(directory)[0] == "filtrella", directory
        for path in ("/usr/sbin/filtrella", "/lib/systemd/system/filtrella.service",
                     "/usr/share/man/man8/filtrella.8.gz", "/etc/logrotate.d/filtrella"):
            assert Path(path).exists(), path
        conffiles = run("dpkg-query", "-W", "-f=${Conffiles}", "filtrella").stdout
        assert "/etc/filtrella/filtrella.xml" in conffiles
        check = run("/usr/sbin/filtrella", "-n", "-c", "/etc/filtrella/filtrella.xml",
                    "-s", "/etc/filtrella/section.xml")
        assert (check.returncode, check.stdout) == (0, "configuration OK\n"), check.stderr
    finally:
        r = run("apt-get", "purge", "-y", "filtrella")
    assert r.returncode == 0, r.stdout + r.stderr
    for gone in ("/etc/filtrella", "/var/log/filtrella", "/var/cache/filtrella",
                 "/usr/sbin/filtrella"):
        assert not Path(gone).exists(), gone
    assert "/etc/filtrella" not in run("dpkg-statoverride", "--list").stdout
