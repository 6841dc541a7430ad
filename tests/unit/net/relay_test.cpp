// The tunnel relay over loopback TCP pairs: half-closes, resets and the idle limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "net/network.h"
#include "net/socket.h"
#include "tcp_pair.h"

namespace {

using Clock = std::chrono::steady_clock;

double thread_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct RelayRun {
    int64_t total = 0;
    double cpu = 0;
};

/// Runs the relay on a thread of its own, with the CPU time that thread used.
std::future<RelayRun> relay_async(TcpPair& client, TcpPair& server, int idle_timeout) {
    return std::async(std::launch::async, [&client, &server, idle_timeout] {
        RelayRun run;
        run.total = net_relay(*client.sock, *server.sock, -1, idle_timeout, "127.0.0.1");
        run.cpu = thread_cpu_seconds();
        return run;
    });
}

TEST(Relay, AHalfClosedClientStillGetsWhatTheServerSendsAfterwards) {
    TcpPair client, server;
    auto relay = relay_async(client, server, 10);
    client.send("request");
    shutdown(client.peer, SHUT_WR);
    char buffer[16];
    ASSERT_EQ(recv(server.peer, buffer, sizeof buffer, MSG_WAITALL), 7);
    EXPECT_EQ(recv(server.peer, buffer, sizeof buffer, 0), 0);  // the close was passed on
    server.send("late answer");
    close(server.peer);
    server.peer = -1;
    EXPECT_EQ(client.read_to_end(), "late answer");
    ASSERT_EQ(relay.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(relay.get().total, 18);
}

// A reset client of a tunnel whose server stays silent: the relay ends at once instead of
// polling the dead socket until the server goes away; a client that only half-closed keeps
// its tunnel until the idle limit.
TEST(Relay, AResetClientEndsTheTunnelWithoutSpinning) {
    struct Case {
        bool half_close_first;
        bool reset;
        double at_least, at_most;  // seconds until the relay returns
    };
    for (const Case& c :
         {Case{false, true, 0, 1.5}, Case{true, true, 0, 1.5}, Case{true, false, 1.5, 4}}) {
        SCOPED_TRACE(testing::Message() << c.half_close_first << c.reset);
        TcpPair client, server;
        auto started = Clock::now();
        auto relay = relay_async(client, server, 2);
        if (c.half_close_first) {
            shutdown(client.peer, SHUT_WR);
            char byte;
            EXPECT_EQ(recv(server.peer, &byte, 1, 0), 0);
        }
        if (c.reset) client.reset();
        if (relay.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            close(server.peer);  // lets a spinning relay end, so the test can report it
            server.peer = -1;
            relay.wait();
            FAIL() << "the relay outlived its idle limit";
        }
        double took = std::chrono::duration<double>(Clock::now() - started).count();
        RelayRun run = relay.get();
        EXPECT_GE(took, c.at_least);
        EXPECT_LE(took, c.at_most);
        EXPECT_LT(run.cpu, 0.2);
    }
}

}  // namespace
