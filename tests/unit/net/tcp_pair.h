// Both ends of one loopback TCP connection, for tests of what moves over real sockets.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "net/socket.h"

/// Both ends of one loopback TCP connection: the proxy's Socket and the peer's descriptor.
struct TcpPair {
    std::unique_ptr<Socket> sock;
    int peer = -1;

    TcpPair() {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
        peer = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        sock = std::make_unique<Socket>(accept(listener, nullptr, nullptr));
        close(listener);
    }
    ~TcpPair() {
        sock.reset();
        if (peer >= 0) close(peer);
    }
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;

    void send(std::string_view s) const {
        ASSERT_EQ(::send(peer, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
    }
    /// Reads until the proxy closes its side; what came.
    std::string read_to_end() const {
        std::string got;
        char buffer[4096];
        for (ssize_t n; (n = recv(peer, buffer, sizeof buffer, 0)) > 0;)
            got.append(buffer, static_cast<size_t>(n));
        return got;
    }
    /// Ends the connection with a reset instead of a close.
    void reset() {
        linger l{1, 0};
        setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(peer);
        peer = -1;
    }
};
