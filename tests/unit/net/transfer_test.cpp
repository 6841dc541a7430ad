// net_transfer over TCP on loopback: bodies behind bytes read ahead, sources that end early
// and destinations that go away.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "net/network.h"
#include "net/socket.h"
#include "tcp_pair.h"

namespace {

std::string random_bytes(size_t size) {
    std::mt19937 generator(42);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

std::string read_all(int fd) {
    std::string all;
    char chunk[65536];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<size_t>(n));
    return all;
}

/// The origin's side sends `sent` (a head line, then the body) and closes; the proxy reads the
/// head line so that part of the body waits in its read buffer, and copies `declared` bytes.
struct Copy {
    TransferEnd end = TransferEnd::Failed;
    uint64_t copied = 0;
    std::string received;
};

Copy copy_body(const std::string& sent, int64_t declared, bool reader_leaves = false) {
    // The daemon ignores SIGPIPE; a splice into a closed peer raises it.
    signal(SIGPIPE, SIG_IGN);
    TcpPair origin, client;
    std::thread writer([&] {
        send_all(origin.peer, sent);
        close(origin.peer);
        origin.peer = -1;
    });
    Copy result;
    std::thread reader([&] {
        if (reader_leaves) {
            char first[1024];
            (void)read(client.peer, first, sizeof first);
        } else {
            result.received = read_all(client.peer);
        }
        close(client.peer);
        client.peer = -1;
    });
    char line[256];
    EXPECT_GT(origin.sock->get_line(std::span<char>(line, sizeof line), 5, sizeof line), 0);
    Transfer transfer;
    transfer.source = origin.sock.get();
    transfer.destination = client.sock.get();
    transfer.timeout = 5;
    result.end = net_transfer(transfer, declared, result.copied);
    origin.sock.reset();
    client.sock.reset();
    writer.join();
    reader.join();
    return result;
}

TEST(Transfer, ABodyBehindReadAheadBytesArrivesWholeAndInOrder) {
    const std::string body = random_bytes(3 << 20);
    Copy copy = copy_body("head\n" + body, static_cast<int64_t>(body.size()));
    EXPECT_EQ(copy.end, TransferEnd::Complete);
    EXPECT_EQ(copy.copied, body.size());
    EXPECT_TRUE(copy.received == body) << "got " << copy.received.size() << " bytes";
}

TEST(Transfer, UntilCloseTakesEverythingTheSourceSends) {
    const std::string body = random_bytes(1 << 20);
    Copy copy = copy_body("head\n" + body, -1);
    EXPECT_EQ(copy.end, TransferEnd::Complete);
    EXPECT_TRUE(copy.received == body);
}

TEST(Transfer, ASourceThatEndsEarlyFailsAfterPassingWhatItSent) {
    const std::string body = random_bytes(1 << 20);
    Copy copy = copy_body("head\n" + body, int64_t{2} << 20);
    EXPECT_EQ(copy.end, TransferEnd::Failed);
    EXPECT_EQ(copy.copied, body.size());
    EXPECT_TRUE(copy.received == body);
}

TEST(Transfer, ADestinationThatLeavesEndsTheCopy) {
    const std::string body = random_bytes(8 << 20);
    Copy copy = copy_body("head\n" + body, static_cast<int64_t>(body.size()), true);
    EXPECT_EQ(copy.end, TransferEnd::Failed);
    EXPECT_LT(copy.copied, body.size());
}

}  // namespace
