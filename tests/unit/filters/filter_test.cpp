// URL filter: the layout against the schema, the allow/block order, host and path patterns,
// destination addresses and the host's one form.
#include "filters/filter.h"

#include <arpa/inet.h>

#include <chrono>
#include <future>

#include "filters/order.h"
#include "filters_fixture.h"
#include "net/network.h"
#include "runtime/url.h"

namespace {

// Knows two names; otherwise it accepts only an IPv4 address already in dotted form. Anything else
// does not resolve.
std::optional<in_addr> test_resolver(std::string_view name) {
    in_addr address{};
    if (name == "inside.test")
        inet_pton(AF_INET, "10.1.2.3", &address);
    else if (name == "outside.test")
        inet_pton(AF_INET, "192.0.2.9", &address);
    else if (inet_pton(AF_INET, std::string(name).c_str(), &address) != 1)
        return std::nullopt;
    return address;
}

// One enabled entry with the given tag, comment and fields. The comment is how verdict names the
// entry that decided.
std::string entry(const std::string& tag, const std::string& comment, const std::string& fields) {
    return "<" + tag + "><enabled>true</enabled><comment>" + comment + "</comment>" + fields +
           "</" + tag + ">";
}

struct Fixture {
    FilterSection section{shipped_schema()};

    Fixture(bool allow_first, const std::string& items) {
        // order true means allow first; the items follow the globals.
        filters_load(section, "url-filtering",
                     std::string("<enabled>true</enabled><order>") +
                         (allow_first ? "true" : "false") + "</order>" + items);
        // Every fixture resolves through test_resolver until its destructor clears it.
        net_dns_set_resolver(test_resolver);
    }
    ~Fixture() { net_dns_set_resolver(nullptr); }

    /// The comment of the blocking entry, "default", or "pass".
    std::string verdict(const std::string& url, uint32_t flags = 0) {
        auto c = filters_get(url);
        c->txn.flags |= flags;
        // The target is taken first; check then needs only the connection and that target.
        FilterTarget target = section.target_get(*c);
        const Filter* blocker = section.check(*c, target);
        if (blocker == nullptr) return "pass";
        // The fallback is told apart by address, by comparing against the section's default entry.
        if (blocker == &section.default_entry()) return "default";
        return blocker->comment;
    }
};

TEST(FilterSchema, LayoutsMatchSectionXml) {
    FilterSection section(shipped_schema());
    expect_layout(section.globals, FilterSection::global_layout(), "url-filtering globals");
    // Two lists, each checked against the same item layout.
    ASSERT_EQ(section.subsections.size(), 2U);
    for (const auto& list : section.subsections)
        expect_layout(list.fields, FilterSection::item_layout(), "url-filtering " + list.name);
}

TEST(FilterOrder, BlockFirstWithAnAllowException) {
    // The host pattern "blocked" matches anywhere in the host, while "^/docs/" must start the
    // path.
    Fixture f(false, entry("block", "word", "<host>blocked</host>") +
                         entry("allow", "docs", "<path>^/docs/</path>"));
    struct Case {
        const char* url;
        const char* verdict;
    } cases[] = {
        {"http://www.blocked.example/", "word"},
        {"http://WWW.BLOCKED.example/x", "word"},
        {"http://www.Blocked.Example./", "word"},  // one form of the host
        {"http://a.blocked.example/docs/a", "pass"},
        {"http://a.blocked.example/x/docs/", "word"},
        {"http://fine.example/", "pass"},
    };
    // "/x/docs/" does not start with /docs/, so the allow exception misses and the block stands.
    for (const Case& c : cases) EXPECT_EQ(f.verdict(c.url), c.verdict) << c.url;
}

TEST(FilterOrder, AllowFirst) {
    // With allow first and no entries, every request falls to the default.
    Fixture empty(true, "");
    EXPECT_EQ(empty.verdict("http://any.example/"), "default");
    Fixture f(true, entry("allow", "good", "<host>good</host>") +
                        entry("block", "bad path", "<path>bad</path>"));
    // good.example passes by its allow entry, but with the bad path the block entry overrides it.
    // An unmatched host gets the default.
    EXPECT_EQ(f.verdict("http://good.example/"), "pass");
    EXPECT_EQ(f.verdict("http://good.example/bad"), "bad path");
    EXPECT_EQ(f.verdict("http://other.example/"), "default");
}

TEST(FilterOrder, SharedHelperPicksTheFirstMatch) {
    // The helper is generic over the entry type. The predicate takes a value and a flag, and the
    // result points into the given vectors or at fallback.
    std::vector<int> allow{1, 3}, block{4, 6}, none;
    int fallback = 0;
    auto even = [](int value, bool) { return value % 2 == 0; };
    auto any = [](int, bool) { return true; };
    // Block first: the first block match decides unless an allow entry matches too.
    EXPECT_EQ(order_check(false, allow, block, fallback, even), &block[0]);
    EXPECT_EQ(order_check(false, allow, block, fallback, any), nullptr);
    EXPECT_EQ(order_check(false, allow, none, fallback, any), nullptr);
    // Allow first: no allow match blocks with the fallback; a block match overrides one.
    EXPECT_EQ(order_check(true, allow, block, fallback, even), &fallback);
    EXPECT_EQ(order_check(true, allow, block, fallback, any), &block[0]);
    EXPECT_EQ(order_check(true, allow, none, fallback, any), nullptr);
}

TEST(FilterAddresses, UnknownAddressBlocksButNeverAdmits) {
    // A block entry with addresses matches hosts that resolve inside the range and hosts that do
    // not resolve. When the connection is offline it matches any host.
    Fixture deny(false,
                 entry("block", "private", "<addresses>10.0.0.0-10.255.255.255</addresses>"));
    EXPECT_EQ(deny.verdict("http://inside.test/"), "private");
    EXPECT_EQ(deny.verdict("http://outside.test/"), "pass");
    EXPECT_EQ(deny.verdict("http://nowhere.test/"), "private");  // does not resolve
    EXPECT_EQ(deny.verdict("http://outside.test/", CONN_OFFLINE), "private");

    // The same range as an allow entry admits only a resolved address inside it. Unresolved or
    // outside hosts get the default.
    Fixture allow(true,
                  entry("allow", "private", "<addresses>10.0.0.0-10.255.255.255</addresses>"));
    EXPECT_EQ(allow.verdict("http://inside.test/"), "pass");
    EXPECT_EQ(allow.verdict("http://outside.test/"), "default");
    EXPECT_EQ(allow.verdict("http://nowhere.test/"), "default");
    EXPECT_EQ(allow.verdict("http://0x0a.1.2.3/"), "pass");  // a numeric form, normalised
}

// The lookup must not wait while the section's lock is held: a writer (a reload) would wait
// behind it, and every reader behind the writer.
const FilterSection* locked_section = nullptr;
// Set by the probing resolver: true when the writer could not take the lock within two seconds.
bool lookup_under_lock = false;

std::optional<in_addr> lock_probing_resolver(std::string_view) {
    // A writer in another thread tries for the write lock. If it is still waiting after two
    // seconds, the lock is held during this lookup.
    auto writer = std::async(std::launch::async,
                             [] { SectionLock lock(*locked_section, SectionLock::Write); });
    lookup_under_lock = writer.wait_for(std::chrono::seconds(2)) != std::future_status::ready;
    return std::nullopt;
}

TEST(FilterAddresses, TheLookupHappensOutsideTheLock) {
    Fixture f(false, entry("block", "private", "<addresses>10.0.0.0-10.0.0.255</addresses>"));
    locked_section = &f.section;
    net_dns_set_resolver(lock_probing_resolver);
    auto c = filters_get("http://probe-unlocked.test/");
    // The probe never resolves, so the block entry matches as in the address test above.
    EXPECT_TRUE(f.section.check_and_block(*c));  // does not resolve: the block entry matches
    EXPECT_FALSE(lookup_under_lock);
}

TEST(FilterSettings, ARequestKeepsTheConfigurationItPinned) {
    Fixture f(false, entry("block", "news", "<host>^news\\.</host>"));
    // Registering the section lets the connection pin the configuration loaded at this point.
    section_register(f.section);
    auto c = filters_get("http://news.test/");
    connection_pin_configuration(*c);
    // The reload has no entries at all.
    filters_load(f.section, "url-filtering", "<enabled>true</enabled><order>false</order>");
    // The reload came after the request began: it still meets the entry it began with.
    const Filter* blocker = f.section.check(*c, f.section.target_get(*c));
    // The pinned request still meets the news entry, while a fresh request after the reload
    // passes.
    ASSERT_NE(blocker, nullptr);
    EXPECT_EQ(blocker->comment, "news");
    EXPECT_EQ(f.verdict("http://news.test/"), "pass");
}

TEST(FilterPatterns, AnEntryWhosePatternFailsIsDisabled) {
    // Ignoring the broken host condition would make the allow entry admit everything.
    Fixture f(true, entry("allow", "broken", "<host>(unclosed</host>"));
    // A failing pattern disables its whole entry. The allow entry admits nothing, so the default
    // blocks.
    EXPECT_EQ(f.verdict("http://any.example/"), "default");
    // A valid path condition does not keep a block entry alive either: "/x" passes.
    Fixture g(false, entry("block", "broken", "<host>[z-a]</host><path>x</path>"));
    EXPECT_EQ(g.verdict("http://any.example/x"), "pass");
}

TEST(FilterPatterns, ProfilesSelectEntries) {
    Fixture f(false, entry("block", "kids", "<profiles>kids</profiles><host>games</host>"));
    auto c = filters_get("http://games.example/");
    // The target is taken before the test holds the read lock around check.
    FilterTarget target = f.section.target_get(*c);
    {
        SectionLock lock(f.section, SectionLock::Read);
        // Without the kids profile the entry is skipped. Pushing the profile onto the connection
        // makes the same entry match.
        EXPECT_EQ(f.section.check(*c, target), nullptr);
        c->profiles.push_back("kids");
        ASSERT_NE(f.section.check(*c, target), nullptr);
    }
    // The bypass bit stops check_and_block from refusing, even though the profile now matches.
    c->txn.bypass_mask |= BYPASS_URL_FILTER;
    EXPECT_FALSE(f.section.check_and_block(*c));
}

TEST(HostNormalise, OneFormPerHost) {
    // Worked forms: 2130706433 is 127 × 16777216 + 1, and in "0x7f.1" the hex part is the first
    // byte while 1 fills the other three. "1e100.net" and "cafe.example" look numeric but stay
    // names.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"WWW.Example.COM.", "www.example.com"},
        {"example.com..", "example.com."},  // only one dot is dropped
        {"2130706433", "127.0.0.1"},
        {"0x7f.1", "127.0.0.1"},
        {"127.000.000.001", "127.0.0.1"},
        {"[0:0:0:0:0:0:0:1]", "[::1]"},
        {"[::FFFF:10.0.0.1]", "[::ffff:10.0.0.1]"},
        {"1e100.net", "1e100.net"},
        {"cafe.example", "cafe.example"},
    };
    for (const Case& c : cases) EXPECT_EQ(host_normalise(c.in), c.out) << c.in;
}

TEST(HostNormalise, TheParserGivesTheOneForm) {
    // The host from the request line's absolute URL, not the Host line's x, reaches the parsed
    // request lower-cased and without its final dot.
    auto absolute = filters_client("GET http://WWW.Blocked.Example./ HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(absolute->txn.request->host, "www.blocked.example");
}

}  // namespace
