// Reading header blocks from sockets: leftover bytes, bounds, the whole-header deadline, peers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "http/connection.h"
#include "http/header.h"
#include "net/socket.h"

namespace {

// A connection whose client (and optionally server) socket is one end of a socketpair.
struct Pair {
    int far = -1;
    std::unique_ptr<Socket> near;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        near = std::make_unique<Socket>(fds[0]);
        far = fds[1];
    }
    ~Pair() {
        if (far >= 0) close(far);
    }
    void send(std::string_view text) const {
        ASSERT_EQ(write(far, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void hang_up() {
        close(far);
        far = -1;
    }
};

class HeaderGetTest : public ::testing::Test {
protected:
    void SetUp() override {
        connection = connection_new(std::move(client.near));
        connection->ip = "127.0.0.1";
    }
    Pair client;
    std::unique_ptr<ClientConnection> connection;
    std::string block;
};

TEST_F(HeaderGetTest, BodyBytesStayInTheSocket) {
    client.send("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nBODYGET / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(header_get(*connection, SIDE_CLIENT, 5, block), HeaderError::None);
    EXPECT_EQ(block, "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n");
    char body[4];
    ASSERT_EQ(connection->client->read(body, 4), 4);
    EXPECT_EQ(std::string(body, 4), "BODY");
    ASSERT_EQ(header_get(*connection, SIDE_CLIENT, 5, block), HeaderError::None);
    EXPECT_EQ(block, "GET / HTTP/1.1\r\n\r\n");
}

TEST_F(HeaderGetTest, HangUpAndSilence) {
    client.send("GET / HTTP/1.1\r\nHost:");
    client.hang_up();
    EXPECT_EQ(header_get(*connection, SIDE_CLIENT, 5, block), HeaderError::Closed);
    EXPECT_TRUE(connection->client->failed());
}

TEST_F(HeaderGetTest, NothingWithinTimeoutIsClosedNotAnError) {
    EXPECT_EQ(header_get(*connection, SIDE_CLIENT, 1, block), HeaderError::Closed);
}

TEST_F(HeaderGetTest, TricklingClientMeetsOneDeadline) {
    std::thread trickle([fd = client.far] {
        const std::string start = "GET / HTTP/1.1\r\n";
        (void)!write(fd, start.data(), start.size());
        for (int i = 0; i < 6; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            (void)!write(fd, "X: y\r\n", 6);
        }
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(header_get(*connection, SIDE_CLIENT, 1, block), HeaderError::Timeout);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::milliseconds(1900));
    trickle.join();
}

TEST_F(HeaderGetTest, OversizedHeaderIsRefusedNotCut) {
    std::thread flood([fd = client.far] {
        // The reader closes its end once it refuses: a write after that must fail, not raise
        // SIGPIPE and end the whole test run.
        std::string line = "GET / HTTP/1.1\r\n";
        (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        std::string filler = "X-Filler: " + std::string(1000, 'f') + "\r\n";
        for (int i = 0; i < 100; ++i)
            if (send(fd, filler.data(), filler.size(), MSG_NOSIGNAL) < 0) break;
    });
    EXPECT_EQ(header_get(*connection, SIDE_CLIENT, 5, block), HeaderError::TooLarge);
    shutdown(client.far, SHUT_RD);
    connection->client.reset();
    flood.join();
}

TEST_F(HeaderGetTest, ServerThatSpeaksUnaskedIsDropped) {
    Pair server;
    connection->server = std::move(server.near);
    server.send("HTTP/1.1 200 OK\r\n\r\nstale");
    std::thread later([fd = client.far] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        (void)!write(fd, "GET / HTTP/1.1\r\n\r\n", 18);
    });
    ASSERT_EQ(header_get(*connection, SIDE_CLIENT, 5, block), HeaderError::None);
    EXPECT_FALSE(connection->server);
    later.join();
}

}  // namespace
