// Listening, accepting, connecting and the DNS cache.
#include "net/network.h"
#include "net/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "logging/log.h"
#include "net/socket.h"
#include "runtime/compat.h"
#include "stats/performance_log.h"
#include "stats/stats.h"

namespace {

// Incremented by every call to counting_resolver, so a test can tell cache hits from real lookups;
// the DnsCache fixture zeroes it before each test.
std::atomic<int> lookups{0};

std::optional<std::string> counting_resolver(std::string_view name) {
    ++lookups;
    if (name.find("nxdomain") != std::string_view::npos) return std::nullopt;
    if (name.find("only6") != std::string_view::npos) return "::1";
    return "127.0.0.1";
}

/// A loopback port the kernel just handed out and nobody listens on.
int free_port() {
    // Binding to port 0 makes the kernel pick a free port, getsockname reads back which one it
    // picked, and closing the probe releases the port so the test can listen on it.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
    close(probe);
    return ntohs(sa.sin_port);
}

// Each test starts with counting_resolver installed and lookups at zero; TearDown sets the
// resolver to nullptr so later tests do not count through it.
class DnsCache : public testing::Test {
protected:
    void SetUp() override {
        net_dns_set_resolver(counting_resolver);
        lookups = 0;
    }
    void TearDown() override { net_dns_set_resolver(nullptr); }
};

// "Example.COM" and "example.com" share one cache entry, so the second call makes no lookup;
// purging under a third spelling still drops that entry, which makes the next call a second
// lookup.
TEST_F(DnsCache, NamesAreResolvedOnceWhateverTheirCase) {
    ASSERT_TRUE(net_dns("Example.COM"));
    ASSERT_TRUE(net_dns("example.com"));
    EXPECT_EQ(lookups, 1);
    net_dns_purge("EXAMPLE.com");
    ASSERT_TRUE(net_dns("example.com"));
    EXPECT_EQ(lookups, 2);
}

TEST_F(DnsCache, LiteralsSkipTheResolverAndFailuresAreNotCached) {
    auto literal = net_dns("192.168.1.10");
    ASSERT_TRUE(literal);
    EXPECT_EQ(net_ntoa(*literal), "192.168.1.10");
    EXPECT_EQ(lookups, 0);
    // Only a dotted quad is taken as a literal, so this goes to the resolver and lookups becomes
    // 1; the two failing calls that follow each ask again, which brings it to 3.
    net_dns("192.168.1");  // two dots: not a literal
    EXPECT_EQ(lookups, 1);
    EXPECT_FALSE(net_dns("nxdomain.test"));
    EXPECT_FALSE(net_dns("nxdomain.test"));
    EXPECT_EQ(lookups, 3);
}

// IPv6 literals are used as they are; a name with an IPv6 address only has no IPv4 one.
TEST_F(DnsCache, Ipv6LiteralsAndAddresses) {
    // Bracketed and bare IPv6 literals both come back as "::1" with no lookup; "[::g]" does not
    // parse, and net_dns yields nothing for an IPv6 literal.
    EXPECT_EQ(net_dns_address("[::1]"), "::1");
    EXPECT_EQ(net_dns_address("::1"), "::1");
    EXPECT_FALSE(net_dns_address("[::g]"));
    EXPECT_FALSE(net_dns("[::1]"));
    EXPECT_EQ(lookups, 0);
    // The single lookup for "only6.test" gives an IPv6 answer; net_dns then finds no IPv4 address
    // for it, and lookups stays at 1.
    EXPECT_EQ(net_dns_address("only6.test"), "::1");
    EXPECT_FALSE(net_dns("only6.test"));
    EXPECT_EQ(lookups, 1);
}

TEST_F(DnsCache, NamesUnderAWildcardZoneCannotGrowABucketWithoutBound) {
    // Anagrams share a bucket: the hash sums the bytes.
    std::string name = "abcdefgh";
    std::vector<std::string> names;
    // One more name than DNS_CACHE_CHAIN_MAX: successive permutations of "abcdefgh" are distinct
    // names with the same bytes, so they all land in one bucket.
    for (size_t i = 0; i <= DNS_CACHE_CHAIN_MAX; ++i) {
        names.push_back(name + ".wild.test");
        std::next_permutation(name.begin(), name.end());
    }
    for (const auto& n : names) ASSERT_TRUE(net_dns(n));
    EXPECT_EQ(lookups, static_cast<int>(names.size()));
    // The newest names are still cached; the oldest made room and is asked for again.
    ASSERT_TRUE(net_dns(names.back()));
    EXPECT_EQ(lookups, static_cast<int>(names.size()));
    ASSERT_TRUE(net_dns(names.front()));
    EXPECT_EQ(lookups, static_cast<int>(names.size()) + 1);
}

// Each case must raise both the performance log's connection_fail counter and the "failed
// connections" row of the network stats by exactly one.
TEST(Connect, EveryFailureIsCounted) {
    globalstats_init();
    // Returns 0 while the row does not exist yet.
    const auto failed = [] {
        for (const StatRow& row : globalstats().group("network")->rows())
            if (row.name == "failed connections") return row.count;
        return uint64_t{0};
    };
    net_dns_set_resolver(counting_resolver);
    struct Case {
        const char* host;
        int port;
        ConnectError error;
    };
    // A loopback port nobody listens on refuses at once.
    const Case cases[] = {{"localhost", 0, ConnectError::BadArgs},
                          {"", 80, ConnectError::BadArgs},
                          {"nxdomain.test", 80, ConnectError::NoDns},
                          {"127.0.0.1", free_port(), ConnectError::Failed}};
    for (const Case& c : cases) {
        const uint64_t fails = performance_log().connection_fail.get();
        const uint64_t counted = failed();
        EXPECT_EQ(net_connect(c.host, c.port, 2).error, c.error) << c.host;
        EXPECT_EQ(performance_log().connection_fail.get(), fails + 1) << c.host;
        EXPECT_EQ(failed(), counted + 1) << c.host;
    }
    net_dns_set_resolver(nullptr);
}

TEST(Listen, AcceptAndConnectOnLoopback) {
    net_init();
    logbuffer_clear(log_buffer());
    int port = free_port();
    // Right after net_init the table is empty, and the first listener gives 0.
    ASSERT_EQ(net_listen(port, "127.0.0.1"), 0);

    NetConnection connected = net_connect("127.0.0.1", port, 5);
    ASSERT_TRUE(connected.fd);
    EXPECT_EQ(connected.error, ConnectError::None);
    auto client = net_accept_client(5);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->ip, "127.0.0.1");
    EXPECT_EQ(client->interface, "127.0.0.1");
    EXPECT_EQ(client->port, port);
    // Closes the client end; the accepted client was checked above.
    connected.fd.reset();

    // Every slot taken: the next listen fails and says so.
    int opened = 1;
    while (opened < NET_LISTEN_SLOTS && net_listen(0, "127.0.0.1") >= 0) ++opened;
    EXPECT_EQ(opened, NET_LISTEN_SLOTS);
    EXPECT_EQ(net_listen(0, ""), -1);
    auto lines = logbuffer_snapshot(log_buffer());
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("failed to bind to 0.0.0.0:0"), std::string::npos);
    net_listen_closeall();
    EXPECT_EQ(net_listen_count(), 0);
}

// Binding a socket to ::1 with port 0 shows whether this host has IPv6 loopback at all.
bool loopback6_available() {
    UniqueFd probe(socket(AF_INET6, SOCK_STREAM, 0));
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    return probe && bind(probe.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// Clients show as the address they came from: an IPv6 client as IPv6 text, an IPv4 client of
// a dual-stack listener as dotted IPv4.
TEST(Listen, Ipv6AndDualStack) {
    if (!loopback6_available()) GTEST_SKIP() << "no ::1 here";
    net_init();
    struct Case {
        const char* listen;
        const char* connect;
        const char* ip;
    };
    for (const Case& c : {Case{"[::1]", "[::1]", "::1"}, Case{"::1", "::1", "::1"},
                          Case{"::", "127.0.0.1", "127.0.0.1"}, Case{"::", "::1", "::1"}}) {
        int port = free_port();
        ASSERT_EQ(net_listen(port, c.listen), 0) << c.listen;
        NetConnection connected = net_connect(c.connect, port, 5);
        ASSERT_TRUE(connected.fd) << c.listen << " " << c.connect;
        auto client = net_accept_client(5);
        ASSERT_TRUE(client);
        EXPECT_EQ(client->ip, c.ip) << c.listen << " " << c.connect;
        EXPECT_EQ(client->interface, c.ip);
        // Empties the listener table so the next case starts with every slot free.
        net_listen_closeall();
    }
}

// The limit on a whole message: fixed without a rate, pushed back by the bytes that arrive.
TEST(MessageDeadline, BytesPushTheLimitBack) {
    Socket source;
    MessageDeadline deadline;
    // Before start there is no limit: ms_left is INT64_MAX and cap returns its argument unchanged.
    EXPECT_EQ(deadline.ms_left(source), INT64_MAX);
    EXPECT_EQ(deadline.cap(source, 7), 7);
    // Two seconds plus one more for every 1000 bytes moved: cap returns the smaller of its
    // argument and the seconds left, and an argument of 0 gives the seconds left.
    deadline.start(source, 2, 1000);
    EXPECT_GT(deadline.ms_left(source), 1500);
    EXPECT_LE(deadline.ms_left(source), 2000);
    EXPECT_EQ(deadline.cap(source, 60), 2);
    EXPECT_EQ(deadline.cap(source, 1), 1);
    EXPECT_EQ(deadline.cap(source, 0), 2);
    // 10000 bytes at 1000 a second add ten seconds, so more than 11.5 s remain.
    source.count_moved(10000, 0);
    EXPECT_GT(deadline.ms_left(source), 11500);
    // With a rate of 0 the limit stays fixed, so a start moved 1.5 s into the past leaves no time
    // even after a megabyte has moved.
    deadline.start(source, 1, 0);
    deadline.started_ms -= 1500;
    source.count_moved(1 << 20, 0);
    EXPECT_EQ(deadline.ms_left(source), 0);
    EXPECT_EQ(deadline.cap(source, 60), 0);
}

}  // namespace
