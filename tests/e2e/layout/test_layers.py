"""The layer check: includes follow the order of docs/design.md, and an include against it
fails the check."""
import shutil
import subprocess

from conftest import ROOT

CHECK = ROOT / "scripts" / "check-layers"


def check(src):
    return subprocess.run(["/usr/bin/python3", str(CHECK), str(src)], capture_output=True,
                          text=True, timeout=60)


def test_tree_follows_the_layer_order():
    result = check(ROOT / "src")
    assert result.returncode == 0, result.stdout


def test_include_against_the_order_fails(tmp_path):
    src = tmp_path / "src"
    shutil.copytree(ROOT / "src", src)
    socket = src / "net" / "socket.cpp"
    socket.write_text('#include "http/connection.h"\n' + socket.read_text())
    peer = src / "auth" / "access.cpp"
    peer.write_text('#include "upstream/forward.h"\n' + peer.read_text())
    engine = src / "proxy" / "worker.cpp"
    engine.write_text('#include "cache/cache.h"\n#include "filters/mime.h"\n' + engine.read_text())
    stray = src / "net" / "network.h"
    stray.write_text('#include "gadgets/thing.h"\n' + stray.read_text())
    result = check(src)
    assert result.returncode == 1
    assert "net/socket.cpp:1: net/ includes http/, a higher layer" in result.stdout
    assert "auth/access.cpp:1: auth/ includes upstream/, a peer" in result.stdout
    assert "net/network.h:1: includes gadgets/, which has no layer" in result.stdout
    for line, folder in [(1, "cache"), (2, "filters")]:
        assert (f"proxy/worker.cpp:{line}: proxy/ includes {folder}/, which it meets only "
                "through stages") in result.stdout
