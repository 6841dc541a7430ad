// The listening table and the caps on client connections, on loopback.
#include "net/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "logging/log.h"

namespace {

in_addr_t address_of(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

/// Sets caps for one test and puts the derived ones back afterwards.
struct Caps {
    explicit Caps(ConnectionLimits limits) { net_limits_set(limits); }
    ~Caps() { net_limits_set({}); }
};

TEST(Caps, PlacesAreCountedPerAddressAndInTotal) {
    Caps caps({3, 2});
    const in_addr_t a = address_of("10.0.0.1"), b = address_of("10.0.0.2"),
                    c = address_of("10.0.0.3");
    ConnectionTicket a1 = ConnectionTicket::admit(a);
    ConnectionTicket a2 = ConnectionTicket::admit(a);
    EXPECT_TRUE(a1.held() && a2.held());
    EXPECT_FALSE(ConnectionTicket::admit(a).held());  // a third from one address
    ConnectionTicket b1 = ConnectionTicket::admit(b);
    EXPECT_TRUE(b1.held());
    EXPECT_FALSE(ConnectionTicket::admit(c).held());  // a fourth in all
    EXPECT_EQ(net_connections(), 3);
    EXPECT_EQ(net_connections_from(a), 2);

    // A place given back, by moving over a ticket or by its end, is free for the next one.
    a1 = ConnectionTicket();
    EXPECT_EQ(net_connections_from(a), 1);
    ConnectionTicket c1 = ConnectionTicket::admit(c);
    EXPECT_TRUE(c1.held());
    ConnectionTicket moved = std::move(c1);
    EXPECT_FALSE(c1.held());
    EXPECT_EQ(net_connections(), 3);
    { ConnectionTicket gone = std::move(moved); }
    EXPECT_EQ(net_connections(), 2);
    EXPECT_EQ(net_connections_from(c), 0);
}

TEST(Caps, ZeroMeansDerivedFromTheDescriptorLimit) {
    Caps caps({});
    ConnectionLimits limits = net_limits();
    EXPECT_GT(limits.total, 0);
    EXPECT_EQ(limits.per_address, std::max<int64_t>(1, limits.total / 2));
    Caps explicit_caps({0, 7});
    EXPECT_EQ(net_limits().per_address, 7);
}

}  // namespace
