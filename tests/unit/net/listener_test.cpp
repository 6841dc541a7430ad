// The listening table and the caps on client connections, on loopback.
#include "net/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "net/listener_texts.h"
#include "runtime/compat.h"

namespace {

/// A loopback port the kernel just handed out and nobody listens on.
int free_port() {
    UniqueFd probe(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bind(probe.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    getsockname(probe.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

/// A connection to a loopback port; empty when it was refused.
UniqueFd connect_to(int port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
    return fd;
}

bool logged(std::string_view text) {
    for (const std::string& line : logbuffer_snapshot(log_buffer()))
        if (line.find(text) != std::string::npos) return true;
    return false;
}

/// Sets caps for one test and puts the derived ones back afterwards.
struct Caps {
    explicit Caps(ConnectionLimits limits) { net_limits_set(limits); }
    ~Caps() { net_limits_set({}); }
};

TEST(Caps, PlacesAreCountedPerAddressAndInTotal) {
    Caps caps({3, 2});
    const std::string a = "10.0.0.1", b = "10.0.0.2", c = "::1";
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

// A reload keeps the very socket of an unchanged address: a client waiting in its queue before
// the reload is accepted after it.
TEST(Reload, KeepsUnchangedSocketsAndNeverListensOnNothing) {
    net_init();
    const int kept = free_port(), dropped = free_port(), added = free_port();
    ASSERT_GE(net_listen(kept, "127.0.0.1"), 0);
    ASSERT_GE(net_listen(dropped, "127.0.0.1"), 0);
    UniqueFd waiting = connect_to(kept);
    ASSERT_TRUE(waiting);

    EXPECT_EQ(net_listen_reload({{kept, "127.0.0.1"}, {added, "127.0.0.1"}}), 2);
    auto client = net_accept_client(2);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->port, kept);
    EXPECT_FALSE(connect_to(dropped));
    EXPECT_TRUE(connect_to(added));
    ASSERT_TRUE(net_accept_client(2));

    // Nothing that can be listened on: the listeners stay as they were.
    UniqueFd holder(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(dropped));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(holder.get(), 1), 0);
    logbuffer_clear(log_buffer());
    for (const auto& wanted :
         {std::vector<ListenAddress>{{dropped, "127.0.0.1"}}, std::vector<ListenAddress>{}}) {
        EXPECT_EQ(net_listen_reload(wanted), 2);
        EXPECT_TRUE(connect_to(kept));
        EXPECT_TRUE(net_accept_client(2));
    }
    EXPECT_TRUE(logged(listener_texts::kListenKept));
    net_listen_closeall();
    EXPECT_EQ(net_listen_count(), 0);
}

TEST(OwnAddress, ConnectionsThatWouldReachAListener) {
    net_init();
    const int bound = free_port(), wildcard = free_port(), other = free_port();
    ASSERT_GE(net_listen(bound, "127.0.0.1"), 0);
    ASSERT_GE(net_listen(wildcard, ""), 0);
    EXPECT_TRUE(net_listen_has_port(bound));
    EXPECT_FALSE(net_listen_has_port(other));
    // A listener on one address: that address, and the unspecified one, which reaches loopback.
    EXPECT_TRUE(net_listen_reaches("127.0.0.1", bound));
    EXPECT_TRUE(net_listen_reaches("0.0.0.0", bound));
    EXPECT_TRUE(net_listen_reaches("::ffff:127.0.0.1", bound));
    EXPECT_FALSE(net_listen_reaches("127.0.0.2", bound));
    EXPECT_FALSE(net_listen_reaches("127.0.0.1", other));
    EXPECT_FALSE(net_listen_reaches("not an address", bound));
    // A wildcard listener: every loopback address is this host's.
    EXPECT_TRUE(net_listen_reaches("127.0.0.2", wildcard));
    EXPECT_TRUE(net_listen_reaches("127.1.2.3", wildcard));
    EXPECT_FALSE(net_listen_reaches("192.0.2.1", wildcard));  // no interface has it
    EXPECT_FALSE(net_listen_reaches("::1", wildcard));        // an IPv4 listener
    net_listen_closeall();
    EXPECT_FALSE(net_listen_reaches("127.0.0.1", bound));
}

// Reloads from another thread while the accept loop polls: no connection to the address that
// stays is refused or lost, and nothing is accepted on a descriptor closed under the loop.
TEST(Reload, WhileTheAcceptLoopPolls) {
    net_init();
    const int kept = free_port(), other = free_port();
    ASSERT_GE(net_listen(kept, "127.0.0.1"), 0);
    std::atomic<bool> done{false};
    std::atomic<int> accepted{0};
    std::thread accept_loop([&] {
        while (!done.load())
            if (auto client = net_accept_client(1)) {
                EXPECT_EQ(client->port, kept);
                ++accepted;
            }
    });
    int connected = 0, refused = 0;
    for (int round = 0; round < 100; ++round) {
        std::vector<ListenAddress> wanted{{kept, "127.0.0.1"}};
        if (round % 2 == 0) wanted.push_back({other, "127.0.0.1"});
        std::thread reload([&wanted] { net_listen_reload(wanted); });
        for (int i = 0; i < 3; ++i) {
            if (connect_to(kept))
                ++connected;
            else
                ++refused;
        }
        reload.join();
    }
    for (int i = 0; i < 500 && accepted.load() < connected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done = true;
    accept_loop.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(accepted.load(), connected);
    net_listen_closeall();
}

}  // namespace
