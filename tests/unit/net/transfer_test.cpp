// net_transfer over TCP on loopback: bodies behind bytes read ahead, sources that end early or
// send slowly, and destinations that go away.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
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

/// A source that sends a large body in small pieces, each gap well inside the time-out but
/// all of them together longer than it, into a socket with room for far more than the body.
/// Every piece must reach the client as it comes (a wait for more bytes than are coming would
/// hold them and end in a time-out), and the source must report single bytes again afterwards,
/// for the next message on the connection.
TEST(Transfer, ASlowSourcesPiecesMoveOnAsTheyComeAndLeaveTheSocketAsItWas) {
    signal(SIGPIPE, SIG_IGN);
    using Clock = std::chrono::steady_clock;
    constexpr size_t kPiece = 8 << 10;
    constexpr int kPieces = 10;
    const std::string body = random_bytes(kPiece * kPieces);
    TcpPair origin, client;
    int room = 4 << 20;
    setsockopt(origin.sock->fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    std::thread writer([&] {
        send_all(origin.peer, "head\n");
        for (int i = 0; i < kPieces; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            send_all(origin.peer, std::string_view(body).substr(i * kPiece, kPiece));
        }
    });
    Clock::time_point first_piece;
    std::string received;
    std::thread reader([&] {
        char chunk[65536];
        ssize_t n;
        while ((n = read(client.peer, chunk, sizeof chunk)) > 0) {
            if (received.empty()) first_piece = Clock::now();
            received.append(chunk, static_cast<size_t>(n));
        }
    });
    char line[256];
    ASSERT_GT(origin.sock->get_line(std::span<char>(line, sizeof line), 5, sizeof line), 0);
    const auto start = Clock::now();
    Transfer transfer;
    transfer.source = origin.sock.get();
    transfer.destination = client.sock.get();
    transfer.timeout = 1;
    uint64_t copied = 0;
    EXPECT_EQ(net_transfer(transfer, static_cast<int64_t>(body.size()), copied),
              TransferEnd::Complete);
    int mark = 0;
    socklen_t length = sizeof mark;
    getsockopt(origin.sock->fd(), SOL_SOCKET, SO_RCVLOWAT, &mark, &length);
    EXPECT_EQ(mark, 1);
    client.sock.reset();
    writer.join();
    reader.join();
    EXPECT_TRUE(received == body) << "got " << received.size() << " bytes";
    EXPECT_LT(first_piece - start, std::chrono::milliseconds(600));
}

}  // namespace
