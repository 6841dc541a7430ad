"""The process as an administrator meets it: command line, daemon mode, PID file, signals."""
import os
import signal
import time
from pathlib import Path

import pytest

from conftest import pid_alive, run, wait_for


def test_usage_and_version(binary):
    no_args = run(binary)
    assert no_args.returncode == 0
    assert "\nUsage: " in no_args.stderr and " 134217728 = debug\n" in no_args.stderr
    help_ = run(binary, "-h")
    assert help_.returncode == 0 and help_.stderr == no_args.stderr
    version = run(binary, "-v")
    assert version.returncode == 0
    assert " - VERSION - " in version.stdout and " - BUILD - " in version.stdout


@pytest.mark.parametrize("args, message", [
    (["-s", "x"], "config file option missing\n"),
    (["-c", "{config}"], "section file option missing\n"),
    (["-c", "/nonexistent/filtrella.xml", "-s", "{section}"],
     "couldn't stat /nonexistent/filtrella.xml\n"),
    (["-c", "{config}", "-s", "/nonexistent/section.xml"],
     "couldn't stat /nonexistent/section.xml\n"),
    (["-P", "12"], "Usage:"),
])
def test_start_up_checks_fail_with_status_1(binary, config_files, args, message):
    section, config = config_files
    args = [a.format(config=config, section=section) for a in args]
    result = run(binary, *args)
    assert result.returncode == 1
    assert message in result.stderr


def start_daemon(binary, config_files, workdir, *extra, stale=None):
    section, config = config_files
    pidfile = workdir / "filtrella.pid"
    logfile = workdir / "event.log"
    env = dict(os.environ, TZ="Europe/Berlin")
    result = run(binary, "-c", config, "-s", section, "-p", pidfile, "-l", logfile, *extra,
                 env=env)
    assert result.returncode == 0, result.stderr
    assert wait_for(lambda: pidfile.exists() and pidfile.read_text().strip() not in ("", stale)), \
        "no PID file"
    pid = int(pidfile.read_text())
    assert wait_for(lambda: logfile.exists() and "proxy hostname" in logfile.read_text())
    return pid, pidfile, logfile


def stop(pid):
    if pid_alive(pid):
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: not pid_alive(pid))


def test_daemon_pid_file_rotation_and_term(binary, config_files, workdir):
    pid, pidfile, logfile = start_daemon(binary, config_files, workdir, "-j", "2")
    try:
        assert pid_alive(pid)
        # Descriptors 0-2 of a daemon point at /dev/null, never at whatever opened next.
        for fd in (0, 1, 2):
            assert os.readlink(f"/proc/{pid}/fd/{fd}") == "/dev/null"

        # A second instance with the same PID file refuses to start and leaves the file alone.
        second = run(binary, "-c", config_files[1], "-s", config_files[0], "-p", pidfile)
        assert second.returncode == 0  # the parent of the daemon always exits 0
        time.sleep(1)
        assert int(pidfile.read_text()) == pid

        os.kill(pid, signal.SIGUSR1)
        rotated = wait_for(lambda: [p for p in workdir.iterdir() if p.name.endswith("-event.log")])
        assert rotated, "SIGUSR1 did not rotate the event log"
        assert "Recieved Signal for Log Rotation" in rotated[0].read_text()

        os.kill(pid, signal.SIGHUP)
        assert wait_for(lambda: logfile.exists() and "Received HUP Signal" in logfile.read_text())
        assert pid_alive(pid)

        os.kill(pid, signal.SIGTERM)
        assert wait_for(lambda: not pid_alive(pid)), "SIGTERM did not stop the proxy"
        assert not pidfile.exists()
        assert "Received TERM Signal to EXIT" in logfile.read_text()
    finally:
        stop(pid)


def test_stale_pid_file_is_replaced(binary, config_files, workdir):
    (workdir / "filtrella.pid").write_text("999999999\n")
    pid, pidfile, _ = start_daemon(binary, config_files, workdir, stale="999999999")
    try:
        assert pid_alive(pid)
    finally:
        stop(pid)


@pytest.mark.skipif(os.geteuid() != 0, reason="changing user needs root")
def test_daemon_drops_to_user_and_group(binary, config_files, workdir):
    pid, _, _ = start_daemon(binary, config_files, workdir, "-u", "nobody", "-g", "nogroup")
    try:
        status = Path(f"/proc/{pid}/status").read_text()
        fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
        uid = int(fields["Uid"].split()[0])
        gid = int(fields["Gid"].split()[0])
        groups = fields["Groups"].split()
        import grp, pwd
        assert uid == pwd.getpwnam("nobody").pw_uid
        assert gid == grp.getgrnam("nogroup").gr_gid
        assert groups in ([], [str(gid)]), "supplementary groups survived the switch"
    finally:
        stop(pid)
