"""What one client's profile earns stays with that client: the cache keeps the origin's answer,
and every per-client step (header rewriting, the MIME and keyword filters) runs again on each
delivery, hit or miss."""
import pytest

from cachefix import BODIES, cproxies, fetch, origin  # noqa: F401

# Clients that send "X-Profile: a" get the profile "a".
PROFILE_A = """<profile><enabled>true</enabled><comment>a</comment>
<logchanges>false</logchanges><requestheader>X-Profile: a</requestheader>
<months active="false">january,december</months><days active="false">1,31</days>
<weekdays active="false">monday,sunday</weekdays><hours active="false">0,23</hours>
<minutes active="false">0,59</minutes><timemode>recurring</timemode>
<addprofiles>a</addprofiles></profile>"""


def with_sections(*sections):
    """Replacements that put the profile rule first among the shipped ones and the sections at
    the end of the shipped configuration."""
    return [("  <profiles>\n", "  <profiles>\n" + PROFILE_A),
            ("</filtrella>", "".join(sections) + "</filtrella>")]


def entry(tag, **fields):
    body = "".join(f"<{k}>{v}</{k}>" for k, v in fields.items())
    return f"<{tag}><enabled>true</enabled>{body}</{tag}>"


AS_A = ("-H", "X-Profile: a")


def test_header_rewritten_for_one_profile_is_not_served_to_others(cproxies, origin):
    rewrite = ("<rewrite><enabled>true</enabled>" +
               entry("rewrite", profiles="a", pattern="^X-Origin:[^\\r\\n]*",
                     replacement="X-Origin: rewritten-for-a", apply_to="responseheader") +
               "</rewrite>")
    p = cproxies.start(with_sections(rewrite))
    url = origin.url("/tagged/small.txt")
    status, headers, body = fetch(p, url, *AS_A)
    assert status == 200 and headers["x-origin"] == "rewritten-for-a"
    status, headers, body = fetch(p, url)
    assert status == 200 and body == BODIES["small.txt"]
    assert "HIT" in headers.get("x-cache", "")
    assert headers["x-origin"] == "plain"
    status, headers, _ = fetch(p, url, *AS_A)
    assert "HIT" in headers.get("x-cache", "") and headers["x-origin"] == "rewritten-for-a"


@pytest.mark.parametrize("refusal", [
    "<mime-filtering><enabled>true</enabled><order>false</order><template></template>" +
    entry("block", profiles="a", mimetype="^text/plain") + "</mime-filtering>",
    "<keywords-filtering><enabled>true</enabled><threshold>10</threshold><template></template>" +
    entry("keyword", profiles="a", keyword="cached", score=10) + "</keywords-filtering>",
], ids=["mime", "keyword"])
def test_refusal_for_one_profile_acts_on_a_hit_and_spares_others(cproxies, origin, refusal):
    p = cproxies.start(with_sections(refusal))
    url = origin.url("/fresh/small.txt")
    status, _, body = fetch(p, url)
    assert status == 200 and body == BODIES["small.txt"]
    status, _, body = fetch(p, url, *AS_A)
    assert status == 403 and b"cached text" not in body
    status, headers, body = fetch(p, url)
    assert status == 200 and body == BODIES["small.txt"]
    assert "HIT" in headers.get("x-cache", "")
    assert p.codes(url) == ["TCP_MISS", "TCP_DENIED", "TCP_HIT"]
