// DNS blacklist: the layout against the schema, the names asked of the zone, answers that
// list and answers that do not, and unlisted names remembered for a while.
#include "filters/dnsbl.h"

#include <arpa/inet.h>

#include <atomic>

#include "filters_fixture.h"
#include "http/urlcommand.h"
#include "net/network.h"

namespace {

// Counts every lookup the resolver receives. Each fixture resets it to 0 after installing the
// resolver.
std::atomic<int> asked{0};

/// The zone lists bad.test (and so every host under it) with 127.0.0.2 and answers
/// 10.0.0.1 for shady.test, an answer that does not mean "listed".
std::optional<in_addr> zone_resolver(std::string_view name) {
    // Only these two full names answer. Any other name, including every other suffix asked, gets
    // no address.
    ++asked;
    in_addr address{};
    if (name == "bad.test.bl.test")
        inet_pton(AF_INET, "127.0.0.2", &address);
    else if (name == "shady.test.bl.test")
        inet_pton(AF_INET, "10.0.0.1", &address);
    else
        return std::nullopt;
    return address;
}

TEST(DnsblSchema, LayoutMatchesSectionXml) {
    DnsblSection section(shipped_schema());
    expect_layout(section.globals, DnsblSection::global_layout(), "dnsbl globals");
}

TEST(DnsblNames, EverySuffixDownToTwoLabels) {
    using V = std::vector<std::string>;
    EXPECT_EQ(dnsbl_query_names("www.foo.co.uk", "z"),
              (V{"www.foo.co.uk.z", "foo.co.uk.z", "co.uk.z"}));
    EXPECT_EQ(dnsbl_query_names("a.b", "z"), (V{"a.b.z"}));
    EXPECT_EQ(dnsbl_query_names("localhost", "z"), (V{"localhost.z"}));
    // An empty host or an empty zone asks nothing.
    EXPECT_EQ(dnsbl_query_names("", "z"), V{});
    EXPECT_EQ(dnsbl_query_names("a.b", ""), V{});
    // A name too long to ask is skipped while its shorter suffixes are still asked, leaving only
    // "b.c.z".
    EXPECT_EQ(dnsbl_query_names(std::string(1100, 'x') + ".b.c", "z"), (V{"b.c.z"}));
}

struct Fixture {
    DnsblSection section{shipped_schema()};
    explicit Fixture(const std::string& globals) {
        filters_load(section, "dnsbl", "<enabled>true</enabled>" + globals);
        // The resolver is set per fixture and cleared in the destructor, so later tests do not
        // reach this zone.
        net_dns_set_resolver(zone_resolver);
        asked = 0;
    }
    ~Fixture() { net_dns_set_resolver(nullptr); }
    bool refused(const std::string& host, uint32_t bypass = 0) {
        // Runs the whole check. When it refuses, the variables and log entry must carry the listed
        // address and the filter's name.
        auto c = filters_get("http://" + host + "/");
        c->txn.bypass_mask = bypass;
        const bool out = section.check_and_block(*c);
        if (out) {
            EXPECT_EQ(c->txn.variables["DNSBL_IP"], "127.0.0.2");
            EXPECT_EQ(c->txn.variables["FILTER"], "DNS BlackList");
            EXPECT_EQ(c->txn.logentry.filter_name, "DNSBL");
            EXPECT_EQ(c->txn.logentry.filter_reason, "127.0.0.2");
        }
        return out;
    }
};

TEST(DnsblCheck, ListedAnswersRefuse) {
    Fixture f("<zone>bl.test</zone><addresses>127.0.0.2-127.0.0.255</addresses>");
    EXPECT_TRUE(f.refused("bad.test"));
    EXPECT_TRUE(f.refused("www.deep.Bad.Test."));  // one form of the host
    EXPECT_FALSE(f.refused("shady.test"));
    EXPECT_FALSE(f.refused("good.test"));
    // The bypass bit skips the check even for a listed host.
    EXPECT_FALSE(f.refused("bad.test", BYPASS_DNSBL));
}

TEST(DnsblCheck, AnEmptyZoneOrAddressListAsksNothing) {
    // With no zone or no addresses the section asks no name at all, so asked stays 0.
    for (const char* globals : {"<zone></zone><addresses>127.0.0.2</addresses>",
                                "<zone>bl.test</zone><addresses></addresses>"}) {
        Fixture f(globals);
        EXPECT_FALSE(f.refused("bad.test")) << globals;
        EXPECT_EQ(asked.load(), 0) << globals;
    }
}

TEST(DnsblCheck, UnlistedNamesAreNotAskedAgainAtOnce) {
    Fixture f("<zone>bl.test</zone><addresses>127.0.0.2</addresses>");
    EXPECT_FALSE(f.refused("www.good.test"));
    const int first = asked.load();
    EXPECT_EQ(first, 2);  // www.good.test and good.test
    EXPECT_FALSE(f.refused("www.good.test"));
    EXPECT_EQ(asked.load(), first);
}

TEST(RecentFailures, ForgetsAfterAWhileAndStaysBounded) {
    RecentFailures misses;
    misses.add("a", 100);
    // A miss added at 100 is recent up to 100 + kSeconds - 1 and forgotten at 100 + kSeconds.
    EXPECT_TRUE(misses.recent("a", 100 + RecentFailures::kSeconds - 1));
    EXPECT_FALSE(misses.recent("a", 100 + RecentFailures::kSeconds));
    // After kMax + 10 adds the newest is still recent, however many came before it.
    for (size_t i = 0; i < RecentFailures::kMax + 10; ++i) misses.add(std::to_string(i), 200);
    EXPECT_TRUE(misses.recent(std::to_string(RecentFailures::kMax + 9), 201));
}

}  // namespace
