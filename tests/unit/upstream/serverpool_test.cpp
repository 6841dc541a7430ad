// The server pool over socketpairs: who may take a parked connection, what is closed and when.
#include "upstream/serverpool.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <memory>
#include <vector>

#include "net/filebuf.h"
#include "net/socket.h"
#include "runtime/compat.h"

namespace {

// Two client numbers for privately owned connections; kServerPoolCommon marks a connection any
// client may take.
constexpr uint32_t kClientA = 11;
constexpr uint32_t kClientB = 12;

/// One server connection: the pool's end as a Socket, the server's end held by the test.
struct Link {
    // The socket owns the pool's end until add() moves it away. raw keeps its address so a taken
    // socket can still be identified after the move.
    std::unique_ptr<Socket> socket;
    Socket* raw = nullptr;
    UniqueFd server;

    // fds[0] becomes the pool's end, wrapped in a Socket; fds[1] stays with the test as the
    // server's end.
    Link() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        socket = std::make_unique<Socket>(fds[0]);
        raw = socket.get();
        server.reset(fds[1]);
    }
    /// Whether the pool closed its end: the server's end then reads end of stream.
    bool closed_by_pool() const {
        // A zero timeout counts only what has already happened. No readiness means the pool's end
        // is still open and has sent nothing.
        pollfd p{server.get(), POLLIN, 0};
        if (poll(&p, 1, 0) != 1) return false;
        char byte;
        // A close with unread bytes on the pool's side resets instead.
        ssize_t n = recv(server.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        // MSG_PEEK consumes nothing. A positive count means data is waiting rather than a close,
        // and gives false.
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
};

// An http key with no route or credentials; tests change one part of it at a time.
ServerPoolKey key(std::string host = "origin.test", int port = 80) {
    ServerPoolKey k;
    k.protocol = "http";
    k.host = std::move(host);
    k.port = port;
    return k;
}

class ServerPoolTest : public testing::Test {
protected:
    // The first limit caps how many connections are parked, and the second is the idle limit
    // clean() applies, as SizeCapClosesTheOldest and CleanExpiresCommonConnectionsOnly show.
    void SetUp() override { pool.set_limits({10, 30}); }
    ServerPool pool;
};

TEST_F(ServerPoolTest, CommonConnectionServesAnyClientOfTheSameServer) {
    Link link;
    pool.add(std::move(link.socket), key(), kServerPoolCommon);
    EXPECT_EQ(pool.size(), 1U);
    // The host is compared without regard to case. The take removes the connection from the pool,
    // so a second find misses.
    ServerPoolTake taken = pool.find(key("ORIGIN.Test"), kClientB);
    ASSERT_TRUE(taken.socket);
    EXPECT_EQ(taken.socket.get(), link.raw);
    EXPECT_EQ(taken.owner, kServerPoolCommon);
    EXPECT_EQ(pool.size(), 0U);
    EXPECT_FALSE(pool.find(key(), kClientB).socket) << "taken once, gone from the pool";
}

TEST_F(ServerPoolTest, KeyPartsThatDifferNeverMatch) {
    struct Case {
        const char* what;
        ServerPoolKey asked;
    };
    ServerPoolKey port = key("origin.test", 8080);
    ServerPoolKey scheme = key();
    scheme.protocol = "ftp";
    ServerPoolKey route = key();
    route.route = "via 2 socks.test:1080";
    ServerPoolKey tls = key();
    tls.route = "+tls";
    ServerPoolKey user = key();
    user.user = "u";
    user.password = "pw";
    // Each pass parks a fresh common connection under the default key and shows the changed key
    // misses it. It then takes the connection with the default key, so the pool is empty for the
    // next pass.
    for (const Case& c : {Case{"port", port}, Case{"scheme", scheme}, Case{"route", route},
                          Case{"tls", tls}, Case{"user", user}, Case{"host", key("other.test")}}) {
        Link link;
        pool.add(std::move(link.socket), key(), kServerPoolCommon);
        EXPECT_FALSE(pool.find(c.asked, kClientA).socket) << c.what;
        EXPECT_TRUE(pool.find(key(), kClientA).socket) << c.what;
    }
}

TEST_F(ServerPoolTest, CredentialsMustAgree) {
    ServerPoolKey with = key();
    with.user = "u";
    with.password = "pw";
    ServerPoolKey other_password = with;
    other_password.password = "px";
    ServerPoolKey no_password = with;
    no_password.password.clear();

    Link a;
    pool.add(std::move(a.socket), with, kServerPoolCommon);
    EXPECT_FALSE(pool.find(other_password, kClientA).socket);
    // A connection parked with credentials is refused to an asker with another password or with
    // none, and given to the same user and password.
    EXPECT_FALSE(pool.find(key(), kClientA).socket) << "no user never takes a user's connection";
    EXPECT_TRUE(pool.find(with, kClientA).socket);

    // A user without a password never reuses a connection, not even one parked the same way.
    Link b;
    pool.add(std::move(b.socket), no_password, kServerPoolCommon);
    EXPECT_FALSE(pool.find(no_password, kClientA).socket);
}

TEST_F(ServerPoolTest, PrivateConnectionBelongsToItsClientAndEndsWithIt) {
    Link common, mine;
    pool.add(std::move(common.socket), key(), kServerPoolCommon);
    pool.add(std::move(mine.socket), key(), kClientA);
    // Another client gets the common one, never the private one.
    ServerPoolTake b = pool.find(key(), kClientB);
    ASSERT_TRUE(b.socket);
    EXPECT_EQ(b.socket.get(), common.raw);
    EXPECT_FALSE(pool.find(key(), kClientB).socket);

    // Its owner's login goes first; when the client ends, its connection closes.
    Link common2;
    pool.add(std::move(common2.socket), key(), kServerPoolCommon);
    // Closing client A's connections ends only its private one. common2 is untouched, which leaves
    // the size at 1.
    EXPECT_EQ(pool.close_my_tunnel(kClientA), 1);
    EXPECT_TRUE(mine.closed_by_pool());
    EXPECT_EQ(pool.close_my_tunnel(kServerPoolCommon), 0) << "common ones are nobody's";
    EXPECT_EQ(pool.size(), 1U);
}

TEST_F(ServerPoolTest, OwnersPrivateConnectionIsPreferred) {
    Link common, mine;
    pool.add(std::move(common.socket), key(), kServerPoolCommon);
    pool.add(std::move(mine.socket), key(), kClientA);
    ServerPoolTake taken = pool.find(key(), kClientA);
    ASSERT_TRUE(taken.socket);
    EXPECT_EQ(taken.socket.get(), mine.raw);
    EXPECT_EQ(taken.owner, kClientA);
}

// A second private connection for the same client, even to another host, closes the first.
TEST_F(ServerPoolTest, ClientKeepsOnePrivateConnection) {
    Link first, second;
    pool.add(std::move(first.socket), key(), kClientA);
    pool.add(std::move(second.socket), key("b.test"), kClientA);
    EXPECT_TRUE(first.closed_by_pool());
    EXPECT_EQ(pool.size(), 1U);
}

TEST_F(ServerPoolTest, ServerThatSpokeOrClosedIsNotReused) {
    Link closed, spoke, quiet;
    // The newest is asked first: the two stale ones came last.
    pool.add(std::move(quiet.socket), key(), kServerPoolCommon);
    pool.add(std::move(spoke.socket), key(), kServerPoolCommon);
    pool.add(std::move(closed.socket), key(), kServerPoolCommon);
    closed.server.reset();
    ASSERT_EQ(write(spoke.server.get(), "HTTP/1.1 408", 12), 12);
    // find checks the newest first. The connection whose server closed reads end of stream, and
    // the one whose server wrote has unread bytes. Both leave the pool before the quiet one is
    // returned.
    ServerPoolTake taken = pool.find(key(), kClientA);
    ASSERT_TRUE(taken.socket);
    EXPECT_EQ(taken.socket.get(), quiet.raw) << "the two stale ones are skipped and closed";
    // The pool closes spoke with the 408 bytes still unread on its side, which is the reset that
    // closed_by_pool accepts.
    EXPECT_TRUE(spoke.closed_by_pool());
    EXPECT_EQ(pool.size(), 0U);
}

TEST_F(ServerPoolTest, UnusableSocketsAreNotParked) {
    Link failed, unread;
    // A socket marked failed and one with bytes pushed back in front are both refused; the test
    // checks only that the failed one was closed.
    failed.socket->set_failed();
    pool.add(std::move(failed.socket), key(), kServerPoolCommon);
    unread.socket->push_front("left over");
    pool.add(std::move(unread.socket), key(), kServerPoolCommon);
    EXPECT_EQ(pool.size(), 0U);
    EXPECT_TRUE(failed.closed_by_pool());
}

TEST_F(ServerPoolTest, SizeCapClosesTheOldest) {
    // With a cap of 2 and four adds, each add past the cap closes the oldest. Links 0 and 1 close,
    // and 2 and 3 stay.
    pool.set_limits({2, 30});
    std::vector<Link> links(4);
    for (Link& link : links) pool.add(std::move(link.socket), key(), kServerPoolCommon);
    EXPECT_EQ(pool.size(), 2U);
    EXPECT_TRUE(links[0].closed_by_pool());
    EXPECT_TRUE(links[1].closed_by_pool());
    EXPECT_FALSE(links[2].closed_by_pool());
    ServerPoolTake taken = pool.find(key(), kClientA);
    EXPECT_EQ(taken.socket.get(), links[3].raw) << "the newest is reused first";
    taken = pool.find(key(), kClientA);
    EXPECT_EQ(taken.socket.get(), links[2].raw);

    pool.set_limits({0, 30});
    Link none;
    pool.add(std::move(none.socket), key(), kServerPoolCommon);
    EXPECT_TRUE(none.closed_by_pool()) << "a size of 0 keeps nothing";
}

TEST_F(ServerPoolTest, CleanExpiresCommonConnectionsOnly) {
    Link common, mine, stale;
    pool.add(std::move(common.socket), key(), kServerPoolCommon);
    pool.add(std::move(mine.socket), key(), kClientA);
    // clean(false) right after adding finds nothing past the idle limit of 30.
    pool.clean(false);
    EXPECT_EQ(pool.size(), 2U) << "nothing idle too long yet";

    pool.add(std::move(stale.socket), key("b.test"), kServerPoolCommon);
    stale.server.reset();
    // A connection whose server closed goes even though it has barely been idle.
    pool.clean(false);
    EXPECT_EQ(pool.size(), 2U) << "one its server closed goes at once";

    // An idle limit of 0 expires the common connection but leaves the private one.
    pool.set_limits({10, 0});
    pool.clean(false);
    EXPECT_TRUE(common.closed_by_pool());
    EXPECT_FALSE(mine.closed_by_pool());
    EXPECT_EQ(pool.size(), 1U);
}

TEST_F(ServerPoolTest, ForcedCleanClosesEveryCommonConnection) {
    Link a, b, mine;
    pool.add(std::move(a.socket), key(), kServerPoolCommon);
    pool.add(std::move(b.socket), key("b.test"), kServerPoolCommon);
    pool.add(std::move(mine.socket), key(), kClientA);
    // clean(true) closes common connections whatever their idle time; the private one stays.
    pool.clean(true);
    EXPECT_TRUE(a.closed_by_pool());
    EXPECT_TRUE(b.closed_by_pool());
    EXPECT_EQ(pool.size(), 1U);
}

TEST_F(ServerPoolTest, TableNeverShowsThePassword) {
    // "<host>" shows that the table escapes the host. The password must appear nowhere in the
    // page.
    ServerPoolKey with = key("<host>");
    with.user = "u";
    with.password = "secretpw";
    Link link;
    pool.add(std::move(link.socket), with, kServerPoolCommon);
    Filebuf page;
    pool.show_connections(page);
    std::string text(page.view());
    EXPECT_EQ(text.find("secretpw"), std::string::npos);
    EXPECT_NE(text.find("http://&lt;host&gt;:80"), std::string::npos) << text;
    EXPECT_NE(text.find("<td>u</td>"), std::string::npos) << text;
}

}  // namespace
