"""The memory cache against nginx: hits with Age, freshness from Expires, max-age and
Last-Modified, revalidation with If-Modified-Since, and answers a shared cache must not keep."""
import gzip
import threading
import time

import pytest

from cachefix import (BODIES, cproxies, cproxy, fetch, origin, settle,  # noqa: F401
                      store_config)


def twice(proxy, origin, path, *args):
    url = origin.url(path)
    first = fetch(proxy, url, *args)
    second = fetch(proxy, url, *args)
    return url, first, second


@pytest.mark.parametrize("location", ["fresh", "expires"])
def test_second_request_is_a_hit_with_age(cproxy, origin, location):
    url, first, second = twice(cproxy, origin, f"/{location}/1k.bin")
    assert first[0] == 200 and first[2] == BODIES["1k.bin"]
    assert second[0] == 200 and second[2] == BODIES["1k.bin"]
    assert "HIT" in second[1].get("x-cache", "")
    assert int(second[1]["age"]) >= 0
    assert "warning" not in second[1]
    assert cproxy.codes(url) == ["TCP_MISS", "TCP_HIT"]


def test_big_object_and_concurrent_readers_follow_the_writer(cproxy, origin):
    url = origin.url("/fresh/big.bin")
    results = []

    def get():
        results.append(fetch(cproxy, url))

    threads = [threading.Thread(target=get) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r[0] == 200 and r[2] == BODIES["big.bin"] for r in results)
    assert fetch(cproxy, url)[2] == BODIES["big.bin"]
    assert "TCP_HIT" in cproxy.codes(url)


def test_last_modified_factor_keeps_an_old_file_fresh(cproxy, origin):
    # Ten days old at storing, factor 10 %: fresh for a day.
    origin.write("/lm/small.txt", BODIES["small.txt"], mtime=time.time() - 10 * 86400)
    url, first, second = twice(cproxy, origin, "/lm/small.txt")
    assert second[2] == BODIES["small.txt"]
    assert cproxy.codes(url) == ["TCP_MISS", "TCP_HIT"]


@pytest.mark.parametrize("location", ["expired", "lm"])
def test_stale_copy_is_revalidated_with_if_modified_since(cproxy, origin, location):
    # Expires in the past, or a file modified just now (no Last-Modified freshness).
    origin.write(f"/{location}/small.txt", BODIES["small.txt"], mtime=time.time() - 5)
    url = origin.url(f"/{location}/small.txt")
    fetch(cproxy, url)
    time.sleep(1.1)  # past the half second the Last-Modified factor gives
    second = fetch(cproxy, url)
    assert second[0] == 200 and second[2] == BODIES["small.txt"]
    assert cproxy.codes(url) == ["TCP_MISS", "TCP_REFRESH_HIT"]
    assert "warning" not in second[1]


def test_changed_file_is_a_refresh_miss_and_replaces_the_copy(cproxy, origin):
    url = origin.url("/short/small.txt")
    assert fetch(cproxy, url)[2] == BODIES["small.txt"]
    time.sleep(2.2)  # max-age=1
    origin.write("/short/small.txt", b"changed\n", mtime=time.time() + 60)
    status, headers, body = fetch(cproxy, url)
    assert status == 200 and body == b"changed\n"
    assert fetch(cproxy, url)[2] == b"changed\n"
    codes = cproxy.codes(url)
    assert codes[:2] == ["TCP_MISS", "TCP_REFRESH_MISS"] and codes[2] in ("TCP_HIT",
                                                                           "TCP_REFRESH_HIT")


def test_unchanged_file_after_max_age_is_a_refresh_hit(cproxy, origin):
    origin.write("/short/1k.bin", BODIES["1k.bin"], mtime=time.time() - 100)
    url = origin.url("/short/1k.bin")
    fetch(cproxy, url)
    time.sleep(2.2)
    assert fetch(cproxy, url)[2] == BODIES["1k.bin"]
    assert cproxy.codes(url) == ["TCP_MISS", "TCP_REFRESH_HIT"]


def test_not_modified_renews_the_stored_header(cproxy, origin):
    url = origin.url("/renewed/small.txt")
    fetch(cproxy, url)
    time.sleep(1.1)  # max-age=0: the next request validates and gets a 304 with max-age=3600
    fetch(cproxy, url)
    time.sleep(1.1)
    status, headers, body = fetch(cproxy, url)
    assert body == BODIES["small.txt"] and headers.get("cache-control") == "max-age=3600"
    assert cproxy.codes(url) == ["TCP_MISS", "TCP_REFRESH_HIT", "TCP_HIT"]


def test_request_cache_control(cproxy, origin):
    url = origin.url("/fresh/small.txt")
    fetch(cproxy, url)
    assert fetch(cproxy, url, "-H", "Cache-Control: no-cache")[2] == BODIES["small.txt"]
    assert cproxy.codes(url)[-1] == "TCP_REFRESH_HIT"
    # max-stale lets an expired copy be served without asking, with the stale warning.
    url2 = origin.url("/short/small.txt")
    fetch(cproxy, url2)
    time.sleep(2.2)
    status, headers, body = fetch(cproxy, url2, "-H", "Cache-Control: max-stale=3600")
    assert body == BODIES["small.txt"] and headers.get("warning") == "110 stale cache"
    assert cproxy.codes(url2)[-1] == "TCP_HIT"


def test_must_revalidate_is_not_served_stale(cproxy, origin):
    url = origin.url("/revalidate/small.txt")
    fetch(cproxy, url)
    time.sleep(2.2)
    fetch(cproxy, url, "-H", "Cache-Control: max-stale=3600")
    assert cproxy.codes(url)[-1] == "TCP_REFRESH_HIT"


@pytest.mark.parametrize("location,args", [
    ("nostore", ()), ("private", ()), ("cookie", ()), ("nocache", ()),
    ("varystar", ()), ("varycookie", ("-H", "Cookie: session=1")), ("fresh", ("-H", "Authorization: Basic dXNlcjpwYXNz")),
    ("fresh", ("-H", "Range: bytes=0-9")),
])
def test_answers_a_shared_cache_must_not_keep_are_never_hits(cproxy, origin, location, args):
    url = origin.url(f"/{location}/small.txt")
    for _ in range(3):
        status, headers, body = fetch(cproxy, url, *args)
        assert status in (200, 206)
    codes = cproxy.codes(url)
    assert len(codes) == 3 and "TCP_HIT" not in codes, codes
    # An answer to a request with credentials is not kept for the next user either.
    if args and args[1].startswith("Authorization"):
        assert "HIT" not in fetch(cproxy, url)[1].get("x-cache", "")


@pytest.mark.parametrize("location,header,one,other", [
    ("vary", "User-Agent", "agent/1", "agent/2"),
    ("varylang", "Accept-Language", "de", "en"),
])
def test_variant_goes_only_to_requests_with_the_same_header_values(cproxy, origin, location,
                                                                   header, one, other):
    url = origin.url(f"/{location}/small.txt")
    values = [one, one, other, other, one, None, None]
    for value in values:
        # curl leaves out a header given as "Name:" with no value.
        args = ("-H", f"{header}: {value}") if value else ("-H", f"{header}:")
        status, headers, body = fetch(cproxy, url, *args)
        assert status == 200 and body == BODIES["small.txt"]
        assert not any(name.startswith("x-filtrella") for name in headers)
    # Each variant is kept beside the others.
    assert cproxy.codes(url) == ["TCP_MISS", "TCP_HIT", "TCP_MISS", "TCP_HIT", "TCP_HIT",
                                 "TCP_MISS", "TCP_HIT"]


def test_gzip_variant_never_reaches_a_client_that_did_not_ask(cproxy, origin):
    url = origin.url("/gz/small.txt")
    status, headers, body = fetch(cproxy, url, "-H", "Accept-Encoding: gzip")
    assert headers.get("content-encoding") == "gzip"
    assert gzip.decompress(body) == BODIES["small.txt"]
    status, headers, body = fetch(cproxy, url, "-H", "Accept-Encoding: gzip")
    assert "HIT" in headers.get("x-cache", "") and gzip.decompress(body) == BODIES["small.txt"]
    # A client that takes no coding gets the plain body from the same copy.
    status, headers, body = fetch(cproxy, url, "-H", "Accept-Encoding: identity")
    assert "content-encoding" not in headers and body == BODIES["small.txt"]
    assert int(headers["content-length"]) == len(BODIES["small.txt"])
    status, headers, body = fetch(cproxy, url)
    assert "content-encoding" not in headers and body == BODIES["small.txt"]


@pytest.mark.parametrize("setting,path,args", [
    # Asked for gzip for a client that takes no coding: decoded in the buffer.
    ("compressin", "/gz/small.txt", ()),
    # Text compressed in the buffer for a client that takes gzip.
    ("compressout", "/fresh/small.txt", ("-H", "Accept-Encoding: gzip")),
])
def test_buffered_answer_is_kept_and_hits_are_buffered_alike(cproxies, origin, setting, path,
                                                            args):
    p = cproxies.start(replacements=[(f"<{setting}>false</{setting}>",
                                      f"<{setting}>true</{setting}>")])
    url = origin.url(path)
    answers = [fetch(p, url, *args) for _ in range(2)]
    for status, headers, body in answers:
        if args:
            assert headers.get("content-encoding") == "gzip"
            body = gzip.decompress(body)
        else:
            assert "content-encoding" not in headers
        assert status == 200 and body == BODIES["small.txt"]
    assert p.codes(url) == ["TCP_MISS", "TCP_HIT"]


def test_buffered_answer_the_rules_keep_out_is_held_in_memory_a_while(cproxies, origin, workdir):
    # Buffered for a client that takes gzip (compressed for it); the refresh rule keeps every
    # answer out of the cache.
    store = workdir / "store"
    store.mkdir()
    p = cproxies.start(replacements=[("<compressout>false</compressout>",
                                      "<compressout>true</compressout>"),
                                     ("<cacheable>true</cacheable>", "<cacheable>false</cacheable>"),
                                     store_config(store)])
    buffered = origin.url("/fresh/small.txt")
    for _ in range(2):
        status, headers, body = fetch(p, buffered, "-H", "Accept-Encoding: gzip")
        assert status == 200 and gzip.decompress(body) == BODIES["small.txt"]
    streamed = origin.url("/expires/small.txt")
    for _ in range(2):
        assert fetch(p, streamed)[2] == BODIES["small.txt"]
    assert p.codes(buffered) == ["TCP_MISS", "TCP_HIT"]
    assert p.codes(streamed) == ["TCP_MISS", "TCP_MISS"]
    assert not [f for f in store.glob("*/*") if f.is_file()]


def test_page_the_keyword_filter_blocks_stays_blocked_on_a_hit(cproxies, origin):
    # The copy is the origin's; each client's filters judge it again.
    keywords = ("<keywords-filtering><enabled>true</enabled><threshold>10</threshold>"
                "<template></template><keyword><enabled>true</enabled>"
                "<keyword>forbiddenword</keyword><score>10</score></keyword>"
                "</keywords-filtering>")
    p = cproxies.start(replacements=[("</filtrella>", keywords + "</filtrella>")])
    origin.write("/fresh/kw.html", b"<html><body>a forbiddenword here</body></html>\n" * 20)
    url = origin.url("/fresh/kw.html")
    for _ in range(2):
        status, headers, body = fetch(p, url)
        assert status == 403 and b"forbiddenword" not in body
        origin.stop()  # the second answer can only come from the copy
    assert p.log_text().count("blocked: [IP: 127.0.0.1]") == 2


def test_client_that_outwaits_the_buffer_gets_the_download_page(cproxies, origin):
    # A buffered answer (compressed for the client) that takes longer than the one second the
    # buffer wait allows.
    p = cproxies.start(replacements=[("<compressout>false</compressout>",
                                      "<compressout>true</compressout>"),
                                     ("<bufferwait>0</bufferwait>", "<bufferwait>1</bufferwait>")])
    url = origin.url("/slow/small.txt")
    size = len(BODIES["small.txt"])
    gz = ("-H", "Accept-Encoding: gzip")
    for _ in range(2):  # the writer's client, then a reader while the answer still arrives
        status, headers, body = fetch(p, url, *gz)
        assert status == 200 and b"Download in progress" in body, body
        assert f"of {size} bytes".encode() in body and url.encode() in body
    # The writer's record is logged once the whole answer is in: wait for it, however loaded
    # the machine, rather than for the origin's usual three seconds.
    deadline = time.monotonic() + 20
    while "TCP_MISS" not in p.codes(url) and time.monotonic() < deadline:
        time.sleep(0.2)
    status, headers, body = fetch(p, url, *gz)
    assert gzip.decompress(body) == BODIES["small.txt"]
    # The writer's record comes once the whole answer is in.
    assert sorted(p.codes(url)) == ["TCP_HIT", "TCP_HIT", "TCP_MISS"]


def test_unsafe_method_drops_the_copy(cproxy, origin):
    url = origin.url("/fresh/small.txt")
    fetch(cproxy, url)
    fetch(cproxy, url, "-X", "DELETE")
    fetch(cproxy, url)
    assert cproxy.codes(url)[-1] == "TCP_MISS"


def test_caching_off_keeps_nothing(cproxies, origin):
    p = cproxies.start(replacements=[("<caching>true</caching>", "<caching>false</caching>")])
    url, first, second = twice(p, origin, "/fresh/1k.bin")
    assert second[2] == BODIES["1k.bin"] and "x-cache" not in second[1]
    assert p.codes(url) == ["TCP_MISS", "TCP_MISS"]


def test_object_over_the_size_limit_is_not_kept(cproxies, origin):
    p = cproxies.start(replacements=[("<max_object_size>4M</max_object_size>",
                                      "<max_object_size>1M</max_object_size>")])
    url, first, second = twice(p, origin, "/fresh/big.bin")
    assert second[2] == BODIES["big.bin"]
    assert p.codes(url) == ["TCP_MISS", "TCP_MISS"]
    url, first, second = twice(p, origin, "/fresh/1k.bin")
    assert p.codes(url) == ["TCP_MISS", "TCP_HIT"]


def test_cleaning_keeps_memory_under_its_size(cproxies, origin):
    # A 4 MiB memory cache holds one big object at a time: the older one is cleaned away.
    p = cproxies.start(replacements=[("<memory_size>64M</memory_size>",
                                      "<memory_size>4M</memory_size>"),
                                     ("<memory_free_extra>8M</memory_free_extra>",
                                      "<memory_free_extra>0</memory_free_extra>")])
    for location in ("fresh", "expires"):
        assert fetch(p, origin.url(f"/{location}/big.bin"))[2] == BODIES["big.bin"]
        settle()
    assert fetch(p, origin.url("/expires/big.bin"))[2] == BODIES["big.bin"]
    assert fetch(p, origin.url("/fresh/big.bin"))[2] == BODIES["big.bin"]
    assert "cleaning triggered" in p.log_text()


def test_cache_page_lists_objects_escaped_for_administrators(cproxies, origin):
    rights = "<access_flags>proxy,transparent,hostheader,connect</access_flags>"
    admin = "<access_flags>interface,proxy,transparent,hostheader,connect</access_flags>"
    p = cproxies.start(replacements=[(rights, admin)])
    url = origin.url("/fresh/small.txt?<b>")
    fetch(p, url)
    status, headers, body = fetch(p, "http://filtrella.cfg/cache")
    page = body.decode()
    assert status == 200 and "CACHE_MEM" in page
    # The page's own frame has markup of its own; the URL's is shown as text.
    assert "small.txt?&lt;b&gt;" in page and "small.txt?<b>" not in page
    plain = cproxies.start()
    assert fetch(plain, "http://filtrella.cfg/cache")[0] == 403


def test_stale_copy_is_served_with_a_warning_when_the_origin_is_gone(cproxy, origin):
    url = origin.url("/short/small.txt")
    fetch(cproxy, url)
    origin.stop()
    time.sleep(2.2)
    status, headers, body = fetch(cproxy, url)
    assert status == 200 and body == BODIES["small.txt"]
    assert headers.get("warning") == "110 stale cache"
    assert cproxy.codes(url)[-1] == "TCP_REF_FAIL_HIT"


def test_https_command_and_plain_answers_are_kept_apart(cproxies, origin):
    # The "https" command reaches the same host and port over TLS: a plain answer stored for
    # the port is not what the server says over TLS (nor the reverse). The origin here speaks
    # no TLS, so the command's request cannot be answered with 200 unless from the plain copy.
    rights = "<access_flags>proxy,transparent,hostheader,connect</access_flags>"
    commands = "<access_flags>proxy,transparent,hostheader,connect,urlcommands</access_flags>"
    p = cproxies.start(replacements=[(rights, commands)])
    path = f"127.0.0.1:{origin.port}/fresh/small.txt"
    url, first, second = twice(p, origin, "/fresh/small.txt")
    assert p.codes(url) == ["TCP_MISS", "TCP_HIT"]
    status, headers, body = fetch(p, f"http://xx--https.{path}")
    assert status != 200 and body != BODIES["small.txt"]
