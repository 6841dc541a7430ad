"""One client that pipelines thousands of distinct cacheable requests: the cache keeps its maps
under the object cap (counted before each map is made), the process stays up, and other clients
are answered meanwhile."""
import socket
import threading
import time

import pytest

from cachefix import cproxies, fetch, origin, store_config  # noqa: F401

# Objects the cache maps at most at once.
MAX_MAPPED = 2000
# Distinct URLs the flood asks for: well past the cap.
FLOOD = 7000


def map_count(pid):
    with open(f"/proc/{pid}/maps", "rb") as f:
        return sum(1 for _ in f)


def flood(proxy_port, origin_port, count, done):
    """Sends count pipelined GETs for distinct URLs on one connection and reads the answers;
    returns how many came back whole with status 200."""
    sock = socket.create_connection(("127.0.0.1", proxy_port), timeout=60)
    host = f"127.0.0.1:{origin_port}"

    def send():
        batch = []
        for i in range(count):
            batch.append(f"GET http://{host}/any/{i} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
            if len(batch) == 200:
                sock.sendall(b"".join(batch))
                batch = []
        if batch:
            sock.sendall(b"".join(batch))

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    answered = 0
    tail = b""
    marker = b"HTTP/1.1 200 OK"
    try:
        while answered < count:
            data = sock.recv(65536)
            if not data:
                break
            text = tail + data
            answered += text.count(marker)
            # Keep what could be the start of a marker cut by this read.
            tail = text[-(len(marker) - 1):] if not text.endswith(marker) else b""
    except OSError:
        pass
    finally:
        done.set()
        sock.close()
    sender.join(5)
    return answered


def ask(proxy_port, url):
    """Seconds one fresh client waited for a whole answer, or None when it got none."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", proxy_port), timeout=5) as s:
            s.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return None
    return time.monotonic() - start if data.startswith(b"HTTP/1.1 200") else None


@pytest.mark.parametrize("with_store", [False, True], ids=["memory", "disk"])
def test_flood_of_distinct_urls_keeps_maps_under_the_cap(cproxies, origin, workdir, with_store):
    replacements = []
    if with_store:
        path = workdir / "store"
        path.mkdir()
        replacements.append(store_config(path))
    p = cproxies.start(replacements=replacements)
    pid = p.proc.pid
    url = origin.url("/fresh/small.txt")
    assert fetch(p, url)[0] == 200
    baseline = map_count(pid)

    done = threading.Event()
    result = {}
    flooder = threading.Thread(
        target=lambda: result.update(answered=flood(p.port, origin.port, FLOOD, done)))
    start = time.monotonic()
    flooder.start()
    most_maps, waits, unanswered = baseline, [], 0
    while not done.is_set() and time.monotonic() - start < 90:
        most_maps = max(most_maps, map_count(pid))
        waited = ask(p.port, url)
        if waited is None:
            unanswered += 1
        else:
            waits.append(waited)
        time.sleep(0.1)
    flooder.join(10)
    elapsed = time.monotonic() - start
    print(f"flood: {result.get('answered')} answers in {elapsed:.1f}s, maps {baseline} -> "
          f"{most_maps}, others waited at most {max(waits, default=0):.3f}s "
          f"over {len(waits)} requests")

    assert p.proc.poll() is None, "the proxy stopped"
    assert result.get("answered") == FLOOD
    # The cache's maps stay under its cap; a few more are the process's own (new threads' stacks).
    assert most_maps - baseline < MAX_MAPPED + 200
    assert unanswered == 0 and waits and max(waits) < 1.0
    assert fetch(p, url)[0] == 200
