"""Disk stores: objects survive a restart and a crash through the journal, files are private,
checksums catch damaged files, and a full file system refuses objects without stopping."""
import os
import signal
import stat
import subprocess
import threading
import time
from pathlib import Path

import pytest

from cachefix import (BODIES, cproxies, fetch, origin, settle, store_config)  # noqa: F401


@pytest.fixture
def store(workdir):
    path = Path(workdir) / "store"
    path.mkdir()
    return path


def store_files(path):
    return [p for p in Path(path).glob("*/*") if p.is_file()]


def test_copy_stored_before_a_mime_block_is_blocked_on_a_hit(cproxies, origin, store):
    # Stored by a proxy without the block; the same store under a proxy that blocks the type.
    url = origin.url("/fresh/small.txt")
    p = cproxies.start(replacements=[store_config(store)], directory="one")
    assert fetch(p, url)[2] == BODIES["small.txt"]
    settle()
    assert p.stop() == 0
    block = ("<mime-filtering><enabled>true</enabled><order>false</order><block><enabled>true"
             "</enabled><mimetype>^text/plain</mimetype></block></mime-filtering>")
    q = cproxies.start(replacements=[store_config(store), ("</filtrella>", block + "</filtrella>")],
                       directory="two")
    origin.stop()  # only the copy can answer
    status, headers, body = fetch(q, url)
    assert status == 403 and body != BODIES["small.txt"]


def test_restart_keeps_disk_objects(cproxies, origin, store):
    p = cproxies.start(replacements=[store_config(store)], directory="one")
    urls = [origin.url(f"/fresh/{name}") for name in BODIES]
    for url in urls:
        fetch(p, url)
    settle()
    assert p.stop() == 0
    assert (store / "journal").exists()
    files = store_files(store)
    assert len(files) == len(BODIES)
    for f in files + [store / "journal"]:
        assert stat.S_IMODE(f.stat().st_mode) == 0o600
    q = cproxies.start(replacements=[store_config(store)], directory="two")
    for url, (name, data) in zip(urls, BODIES.items()):
        status, headers, body = fetch(q, url)
        assert body == data
        assert q.last_code(url) == "TCP_HIT"


def test_restart_keeps_every_variant_of_a_url(cproxies, origin, store):
    url = origin.url("/agent/x")
    agents = ["agent/1", "agent/2", "agent/3"]
    p = cproxies.start(replacements=[store_config(store)], directory="one")
    for agent in agents:
        assert fetch(p, url, "-A", agent)[2] == f"for {agent}\n".encode()
    settle()
    assert p.stop() == 0
    assert len(store_files(store)) == len(agents)
    q = cproxies.start(replacements=[store_config(store)], directory="two")
    origin.stop()  # only the copies can answer
    for agent in reversed(agents):
        status, headers, body = fetch(q, url, "-A", agent)
        assert status == 200 and body == f"for {agent}\n".encode()
    assert q.codes(url) == ["TCP_HIT"] * len(agents)


def test_header_renewed_by_not_modified_outlives_a_restart(cproxies, origin, store):
    url = origin.url("/renewed/small.txt")
    p = cproxies.start(replacements=[store_config(store)], directory="one")
    fetch(p, url)
    time.sleep(1.1)  # max-age=0: validated, and the 304 gives max-age=3600
    fetch(p, url)
    assert p.codes(url) == ["TCP_MISS", "TCP_REFRESH_HIT"]
    settle()
    assert p.stop() == 0
    assert len(store_files(store)) == 1
    q = cproxies.start(replacements=[store_config(store)], directory="two")
    status, headers, body = fetch(q, url)
    assert body == BODIES["small.txt"] and headers.get("cache-control") == "max-age=3600"
    # A 304 that changes nothing the freshness is read from leaves the file as it is.
    [before] = [f.stat().st_ino for f in store_files(store)]
    fetch(q, url, "-H", "Cache-Control: no-cache")
    assert q.codes(url) == ["TCP_HIT", "TCP_REFRESH_HIT"]
    assert [f.stat().st_ino for f in store_files(store)] == [before]


def test_damaged_file_is_dropped_by_its_checksum(cproxies, origin, store):
    p = cproxies.start(replacements=[store_config(store)], directory="one")
    url = origin.url("/fresh/1k.bin")
    fetch(p, url)
    p.stop()
    [f] = store_files(store)
    data = bytearray(f.read_bytes())
    data[-1] ^= 0xFF
    f.write_bytes(bytes(data))
    q = cproxies.start(replacements=[store_config(store)], directory="two")
    assert fetch(q, url)[2] == BODIES["1k.bin"]
    assert q.last_code(url) == "TCP_MISS"
    assert "mismatch, expected" in q.log_text()


def test_empty_store_file_does_not_stop_the_proxy(cproxies, origin, store):
    p = cproxies.start(replacements=[store_config(store, md5="false")], directory="one")
    url = origin.url("/fresh/small.txt")
    fetch(p, url)
    p.stop()
    [f] = store_files(store)
    f.write_bytes(b"")
    q = cproxies.start(replacements=[store_config(store, md5="false")], directory="two")
    for _ in range(3):
        assert fetch(q, url)[2] == BODIES["small.txt"]
    assert q.proc.poll() is None


def test_crash_during_writes_keeps_only_whole_objects(cproxies, origin, store):
    names = {}
    for i in range(60):
        data = os.urandom(1000 + i * 9000)
        path = f"/fresh/burst{i}.bin"
        origin.write(path, data)
        names[path] = data
    p = cproxies.start(replacements=[store_config(store)], directory="one")
    stop = threading.Event()

    def burst(paths):
        for path in paths:
            if stop.is_set():
                return
            try:
                fetch(p, origin.url(path))
            except Exception:
                return

    paths = list(names)
    threads = [threading.Thread(target=burst, args=(paths[i::6],)) for i in range(6)]
    for t in threads:
        t.start()
    time.sleep(1.0)
    os.kill(p.proc.pid, signal.SIGKILL)
    p.proc.wait()
    stop.set()
    for t in threads:
        t.join()
    q = cproxies.start(replacements=[store_config(store)], directory="two")
    hits = 0
    for path, data in names.items():
        url = origin.url(path)
        status, headers, body = fetch(q, url)
        assert status == 200 and body == data, path
        hits += q.last_code(url) == "TCP_HIT"
    assert hits > 0


def test_full_file_system_refuses_objects_and_keeps_serving(cproxies, origin, workdir):
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    store = Path(workdir) / "small"
    store.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(store)]).returncode:
        pytest.skip("tmpfs cannot be mounted here")
    try:
        p = cproxies.start(replacements=[store_config(store, size="64M")], directory="one")
        url = origin.url("/fresh/big.bin")
        for _ in range(2):
            status, headers, body = fetch(p, url)
            assert status == 200 and body == BODIES["big.bin"]
        # Smaller objects are still kept while the big one never fits.
        small = origin.url("/fresh/small.txt")
        fetch(p, small)
        assert fetch(p, small)[2] == BODIES["small.txt"]
        assert p.proc.poll() is None
        p.stop()
    finally:
        subprocess.run(["umount", "-l", str(store)])


def test_hup_writes_the_journal_and_keeps_serving(cproxies, origin, store):
    p = cproxies.start(replacements=[store_config(store)], directory="one")
    url = origin.url("/fresh/1k.bin")
    fetch(p, url)
    os.kill(p.proc.pid, signal.SIGHUP)
    settle()
    time.sleep(0.5)
    journal = (store / "journal").read_text()
    assert url in journal
    assert fetch(p, url)[2] == BODIES["1k.bin"]
    assert p.last_code(url) == "TCP_HIT"



def test_stored_object_the_refresh_rule_refuses_answers_the_error_page(cproxies, origin, store):
    url = origin.url("/fresh/small.txt")
    p = cproxies.start(replacements=[store_config(store)], directory="one")
    fetch(p, url)
    settle()
    assert p.stop() == 0
    # A journal from before refresh parameters were kept: the rule that applies then says
    # whether the object may be cached, and this one says no.
    journal = store / "journal"
    lines = [line.split("\t")[:5] for line in journal.read_text().splitlines() if line]
    journal.write_text("".join("\t".join(fields) + "\n" for fields in lines))
    refuse = ("<cacheable>true</cacheable>", "<cacheable>false</cacheable>")
    q = cproxies.start(replacements=[store_config(store), refuse], directory="two")
    status, headers, body = fetch(q, url)
    assert status == 404 and body != BODIES["small.txt"]
    assert "Please re-check rules in the Caching Section" in q.log_text()
    # Once: the object is gone, and the origin answers the next request (uncached).
    assert fetch(q, url)[2] == BODIES["small.txt"]
    assert q.codes(url) == ["TCP_REF_FAIL_HIT", "TCP_MISS"]
    settle()
    assert store_files(store) == []
