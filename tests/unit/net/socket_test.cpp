// Socket: read-ahead, lines, write-behind, time-outs and callbacks over socketpairs; TLS
// against a local openssl s_server with a throwaway CA.
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "net/filebuf.h"
#include "net/socket_texts.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wall time since start on the steady clock, in seconds, for the timing checks.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// True when any line in the log buffer contains text; the tests clear the buffer before the step
// they check.
bool logged(std::string_view text) {
    for (const std::string& line : logbuffer_snapshot(log_buffer()))
        if (line.find(text) != std::string::npos) return true;
    return false;
}

/// A Socket on one end of a socketpair; the test drives the other end directly.
struct Pair {
    // Owns fds[0]; peer is the raw other end, set to -1 once it is closed.
    std::unique_ptr<Socket> sock;
    int peer = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        sock = std::make_unique<Socket>(fds[0]);
        peer = fds[1];
    }
    ~Pair() {
        // The Socket goes first, so anything it still flushes on close reaches a peer that is
        // still open.
        sock.reset();
        if (peer >= 0) close(peer);
    }
    void send(std::string_view s) const {
        ASSERT_EQ(::send(peer, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
    }
    void close_peer() {
        close(peer);
        peer = -1;
    }
    /// Everything the peer can read until the Socket's end closes.
    std::string drain() const {
        // Blocks until read returns 0 or fails, so it needs the Socket's end to close; tests run
        // it on a thread while the Socket writes.
        std::string all;
        char chunk[65536];
        ssize_t n;
        while ((n = ::read(peer, chunk, sizeof chunk)) > 0) all.append(chunk, n);
        return all;
    }
    /// What the peer can read right now without waiting.
    std::string available() const {
        std::string all;
        char chunk[65536];
        ssize_t n;
        while ((n = recv(peer, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) all.append(chunk, n);
        return all;
    }
};

TEST(Socket, ReadServesBufferedBytesWithoutWaiting) {
    Pair p;
    p.send(std::string(150, 'r'));
    // A null buffer with length -1 only fills the read-ahead buffer and returns how many bytes it
    // now holds.
    EXPECT_EQ(p.sock->read(nullptr, -1, 1), 150);
    char buf[100];
    auto start = Clock::now();
    EXPECT_EQ(p.sock->read(buf, 100, 5), 100);
    EXPECT_LT(seconds_since(start), 0.5);
    EXPECT_EQ(p.sock->read_length(), 50u);
    // Fewer buffered bytes than asked for: they come back at once, not after more arrive.
    start = Clock::now();
    // No time-out is given, yet the 50 buffered bytes come back at once.
    EXPECT_EQ(p.sock->read(buf, 100), 50);
    EXPECT_LT(seconds_since(start), 0.5);
    EXPECT_EQ(p.sock->bytes_in(), 150u);
}

TEST(Socket, ReadKeepsTheSurplusOfASmallRead) {
    Pair p;
    p.send("0123456789");
    char buf[4];
    // Six of the ten bytes stay buffered, and the return values of push_front show the buffered
    // length before each push: 6, then 3 for "ail", then 5 for "xyail".
    EXPECT_EQ(p.sock->read(buf, 4, 1), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(p.sock->read_buffer(), "456789");
    EXPECT_EQ(p.sock->push_front("ab"), 6u);
    std::vector<char> big(20000);
    EXPECT_EQ(p.sock->read(big.data(), 20000, 1), 8);
    EXPECT_EQ(std::string(big.data(), 8), "ab456789");
    p.send("tail");
    EXPECT_EQ(p.sock->read(buf, 1, 1), 1);  // "t" taken; "ail" stays behind an offset
    EXPECT_EQ(p.sock->push_front("xy"), 3u);
    EXPECT_EQ(p.sock->read_buffer(), "xyail");
    std::string front(70000, 'F');
    EXPECT_EQ(p.sock->push_front(front), 5u);
    EXPECT_EQ(p.sock->read_buffer(), front + "xyail");
    EXPECT_EQ(p.sock->read(big.data(), 20000, 1), 20000);
    // 70000 + 5 bytes were buffered; the 20000 read leaves 50005, and clear(0) then empties the
    // buffer.
    EXPECT_EQ(p.sock->read_length(), 50005u);
    p.sock->clear(0);
    // A large read with nothing buffered lands in the caller's buffer directly.
    p.send(std::string(12000, 'd'));
    EXPECT_EQ(p.sock->read(big.data(), 20000, 1), 12000);
    EXPECT_EQ(p.sock->read_length(), 0u);
}

TEST(Socket, ReadTimesOutOnASilentPeerAndEndsOnAClosedOne) {
    Pair p;
    char buf[10];
    auto start = Clock::now();
    // A one-second time-out on a silent peer returns 0 after about a second and does not mark the
    // socket failed.
    EXPECT_EQ(p.sock->read(buf, 10, 1), 0);
    double waited = seconds_since(start);
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 2.0);
    EXPECT_FALSE(p.sock->failed());

    p.send("last");
    p.close_peer();
    EXPECT_EQ(p.sock->read(nullptr, -1, 1), 4);
    start = Clock::now();
    // After the peer closed, the buffered bytes still come out, and the next read returns 0 at
    // once instead of waiting for its time-out.
    EXPECT_EQ(p.sock->read(buf, 10, 2), 4);  // what arrived before the close is delivered
    EXPECT_EQ(p.sock->read(buf, 10, 2), 0);
    EXPECT_LT(seconds_since(start), 0.5);
}

TEST(Socket, ReadWithoutTimeoutWaitsForData) {
    Pair p;
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        p.send("late");
    });
    char buf[10];
    // No time-out argument, so the read waits the 200 ms for the late data.
    EXPECT_EQ(p.sock->read(buf, 10), 4);
    late.join();
    p.sock->set_io_timeout(1);
    auto start = Clock::now();
    // Even without a time-out argument, the one-second I/O time-out ends the wait.
    EXPECT_EQ(p.sock->read(buf, 10), 0);  // still bounded by the I/O time-out
    EXPECT_LT(seconds_since(start), 2.0);
}

TEST(Socket, GetLineCutsCopiesAndConsumesWholeLines) {
    Pair p;
    p.send(std::string(30, 'L') + "\nnext\r\n");
    char dst[10];
    // The 31-byte line does not fit in dst: nine bytes and a terminator are kept, the rest of the
    // line is consumed, and the call returns 10.
    EXPECT_EQ(p.sock->get_line(dst, 1), 10);
    EXPECT_EQ(std::string(dst), std::string(9, 'L'));
    EXPECT_EQ(p.sock->read_buffer(), "next\r\n");
    EXPECT_EQ(p.sock->get_line(dst, 1), 6);
    EXPECT_EQ(std::string(dst), "next\r\n");
    // An empty destination with nothing buffered waits out the one-second time-out and returns 0.
    EXPECT_EQ(p.sock->get_line({}, 1), 0);  // nothing more: time-out

    std::thread halves([&] {
        p.send("split ");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        p.send("line\n");
    });
    char whole[64];
    // A line sent in two pieces 100 ms apart is joined before it is returned.
    EXPECT_EQ(p.sock->get_line(whole, 2), 11);
    EXPECT_STREQ(whole, "split line\n");
    halves.join();
}

TEST(Socket, GetLineRefusesLinesPastItsBound) {
    Pair p;
    p.send(std::string(63, 'a') + "\n");
    char dst[128];
    // 63 bytes and the newline make exactly 64, which the bound still allows.
    EXPECT_EQ(p.sock->get_line(dst, 1, 64), 64);  // exactly the bound, newline included

    p.send(std::string(100000, 'b'));
    // With no newline in the first 4096 bytes the line is refused; exactly the bound is buffered,
    // and a second call neither reads past it nor consumes it.
    EXPECT_EQ(p.sock->get_line(dst, 1, 4096), SOCKET_LINE_TOO_LONG);
    EXPECT_EQ(p.sock->read_length(), 4096u);
    EXPECT_EQ(p.sock->get_line(dst, 1, 4096), SOCKET_LINE_TOO_LONG);
    EXPECT_EQ(p.sock->read_length(), 4096u);
}

TEST(Socket, FrozenWritesQueueUntilFlush) {
    Pair p;
    p.sock->freeze(true);
    // While frozen, writes return 0 and only queue: "hello " is 6 bytes and "world 7" is 7, which
    // makes 13.
    EXPECT_EQ(p.sock->write("hello "), 0);
    EXPECT_EQ(p.sock->put_sock("%s %d", "world", 7), 0);
    EXPECT_EQ(p.available(), "");
    EXPECT_EQ(p.sock->write_length(), 13u);
    // flush sends the queue and also unfreezes the socket.
    p.sock->flush();
    EXPECT_FALSE(p.sock->frozen());
    EXPECT_EQ(p.available(), "hello world 7");
    EXPECT_EQ(p.sock->bytes_out(), 13u);
}

TEST(Socket, PutSockCutsAt8191) {
    Pair p;
    // 9000 formatted bytes are cut to 8191.
    EXPECT_EQ(p.sock->put_sock("%s", std::string(9000, 'p').c_str()), 8191);
    EXPECT_EQ(p.available().size(), 8191u);
}

TEST(Socket, WriteQueuesWhatTheKernelRefusesAndSendsItFirst) {
    Pair p;
    int small = 4096;
    // Small kernel buffers make the first write send only part of the megabyte and queue the rest;
    // the i*7%251 pattern makes any reordering show in the comparison.
    setsockopt(p.sock->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(p.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string body(1 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
    int64_t sent = p.sock->write(body);
    ASSERT_GT(sent, 0);
    ASSERT_LT(sent, static_cast<int64_t>(body.size()));
    EXPECT_EQ(p.sock->write_length(), body.size() - sent);

    std::string received;
    std::thread reader([&] { received = p.drain(); });
    EXPECT_GE(p.sock->write("tail"), 0);  // the queue goes first, so order is kept
    p.sock->flush();
    EXPECT_EQ(p.sock->write_length(), 0u);
    // Destroying the Socket closes its end, which ends drain on the reader thread.
    p.sock.reset();  // closes: the reader sees the end
    reader.join();
    EXPECT_EQ(received, body + "tail");
}

TEST(Socket, AReaderThatNeverReadsCannotHoldAWriterForEver) {
    Pair p;
    int small = 4096;
    setsockopt(p.sock->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // Nobody reads the peer, so the flush can only end through the one-second I/O time-out; it
    // fails the socket, discards the queue and logs the write.1 tag.
    p.sock->set_io_timeout(1);
    logbuffer_clear(log_buffer());
    EXPECT_GE(p.sock->write(std::string(1 << 20, 'w')), 0);
    auto start = Clock::now();
    p.sock->flush();
    EXPECT_LT(seconds_since(start), 2.5);
    EXPECT_TRUE(p.sock->failed());
    EXPECT_EQ(p.sock->write_length(), 0u);
    EXPECT_TRUE(logged("[socket write.1]"));
}

TEST(Socket, WriteToAClosedPeerFails) {
    Pair p;
    p.close_peer();
    logbuffer_clear(log_buffer());
    // Writing to a closed peer fails at once with -1 and logs a different tag, write.2.
    EXPECT_EQ(p.sock->write("nobody"), -1);
    EXPECT_TRUE(p.sock->failed());
    EXPECT_TRUE(logged("[socket write.2]"));
}

// Totals of the in and out byte counts that Socket reports through socket_closed_counters when it
// closes.
std::atomic<uint64_t> closed_in{0}, closed_out{0};
void count_closed(uint64_t in, uint64_t out) {
    closed_in += in;
    closed_out += out;
}

TEST(Socket, DestructionFlushesClosesAndReportsCounters) {
    Pair p;
    // The hook is global, so it is set only for this test and reset to nullptr before the checks.
    socket_closed_counters = count_closed;
    closed_in = closed_out = 0;
    p.send("in!");
    char buf[3];
    EXPECT_EQ(p.sock->read(buf, 3, 1), 3);
    p.sock->freeze(true);
    // encrypt(0) fails here and leaves TLS off, which does not keep the queued plain write from
    // being flushed on close.
    EXPECT_FALSE(p.sock->encrypt(0));
    EXPECT_FALSE(p.sock->tls_on());
    p.sock->write("queued");
    p.sock.reset();
    socket_closed_counters = nullptr;
    EXPECT_EQ(p.drain(), "queued");
    // Three bytes were read in and the six queued bytes were flushed out on close.
    EXPECT_EQ(closed_in, 3u);
    EXPECT_EQ(closed_out, 6u);
}

TEST(Socket, WriteFilebufSendsTheWholeBuffer) {
    Pair p;
    Filebuf body;
    body.add(std::string(100000, 'f'));
    std::string received;
    // 100000 bytes may not fit the socket buffers, so the peer is drained on a thread while
    // write_filebuf sends.
    std::thread reader([&] { received = p.drain(); });
    EXPECT_GE(p.sock->write_filebuf(body), 0);
    p.sock.reset();
    reader.join();
    EXPECT_EQ(received, std::string(100000, 'f'));
}

// ---- TLS against openssl s_server ----

int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A connected descriptor, or -1 after closing the socket when the connection is refused.
int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    return -1;
}

class SocketTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without the openssl command, ready_ stays false.
        if (run({"openssl", "version"}) != 0) return;
        dir_ = std::filesystem::temp_directory_path() / ("socket_tls_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        auto f = [](const char* name) { return (dir_ / name).string(); };
        FILE* ext = fopen(f("ext.cnf").c_str(), "w");
        // Subject alternative names for both a DNS name and an IP address, so that hostname and
        // address checks can each be tested.
        fputs("subjectAltName=DNS:localhost,IP:127.0.0.1\n", ext);
        fclose(ext);
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
        auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
            head.insert(head.end(), ec.begin(), ec.end());
            head.insert(head.end(), tail.begin(), tail.end());
            return head;
        };
        bool ok =
            run(with({"openssl", "req", "-x509"}, {"-keyout", f("ca.key"), "-out", f("ca.pem"),
                                                   "-days", "2", "-subj", "/CN=Test CA"})) == 0 &&
            run(with({"openssl", "req"}, {"-keyout", f("srv.key"), "-out", f("srv.csr"), "-subj",
                                          "/CN=localhost"})) == 0 &&
            run({"openssl", "x509", "-req", "-in", f("srv.csr"), "-CA", f("ca.pem"), "-CAkey",
                 f("ca.key"), "-CAcreateserial", "-out", f("srv.pem"), "-days", "2", "-extfile",
                 f("ext.cnf")}) == 0;
        if (!ok) return;
        port_ = free_port();
        std::vector<std::string> args = {
            "openssl", "s_server",   "-accept", "127.0.0.1:" + std::to_string(port_),
            "-cert",   f("srv.pem"), "-key",    f("srv.key"),
            "-www",    "-quiet"};
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&server_, "openssl", &actions, nullptr, argv.data(), environ) != 0)
            server_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Waits up to 100 × 50 ms for s_server to accept connections, and not at all when spawning
        // failed.
        for (int i = 0; i < 100 && server_ > 0; ++i) {
            int fd = connect_to(port_);
            if (fd >= 0) {
                close(fd);
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // SIGPIPE is ignored so that writing to a peer that dropped the connection returns an
        // error instead of ending the test process.
        signal(SIGPIPE, SIG_IGN);
    }
    static void TearDownTestSuite() {
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
        // CA file and tls_verify are global settings, so they are put back once the suite ends.
        socket_tls_set_ca_file("");
        tls_verify = true;
    }
    void SetUp() override {
        if (!ready_) GTEST_SKIP() << "openssl CLI or s_server not available";
        tls_verify = true;
        // Each test starts out verifying against the test CA, with an empty log.
        socket_tls_set_ca_file((dir_ / "ca.pem").string());
        logbuffer_clear(log_buffer());
    }
    /// Starts TLS towards the test server under the given name.
    bool encrypt(std::string_view host, Socket** out = nullptr) {
        // Each call opens a new connection and replaces sock_, so a pointer passed out earlier is
        // no longer valid after the next call.
        int fd = connect_to(port_);
        EXPECT_GE(fd, 0);
        sock_ = std::make_unique<Socket>(fd);
        sock_->set_io_timeout(5);
        if (out) *out = sock_.get();
        return sock_->encrypt(1, host);
    }

    static inline std::filesystem::path dir_;
    static inline pid_t server_ = -1;
    static inline int port_ = 0;
    static inline bool ready_ = false;
    std::unique_ptr<Socket> sock_;
};

TEST_F(SocketTls, TrustedCertificateForTheRightNameIsAccepted) {
    Socket* s = nullptr;
    ASSERT_TRUE(encrypt("localhost", &s));
    EXPECT_TRUE(s->tls_on());
    EXPECT_GT(s->write("GET / HTTP/1.0\r\n\r\n"), 0);
    char line[64];
    ASSERT_GT(s->get_line(line, 5), 0);
    // -www makes s_server answer a GET with an HTTP status page, which proves data passes both
    // ways over TLS.
    EXPECT_EQ(std::string(line).substr(0, 12), "HTTP/1.0 200");
    sock_.reset();
    // A numeric host is matched against the certificate's IP entry.
    ASSERT_TRUE(encrypt("127.0.0.1"));  // address checked against the certificate's IP entry
}

TEST_F(SocketTls, UntrustedOrMisnamedCertificatesAreRefused) {
    Socket* s = nullptr;
    EXPECT_FALSE(encrypt("www.example.com", &s));
    EXPECT_FALSE(s->tls_on());
    EXPECT_TRUE(logged("[socket tls] handshake with www.example.com failed: hostname mismatch"));
    EXPECT_FALSE(encrypt("127.0.0.2"));
    EXPECT_TRUE(logged("failed: IP address mismatch"));

    // An empty CA file leaves only the system store, which does not know the test CA.
    socket_tls_set_ca_file("");  // the system store does not know the test CA
    EXPECT_FALSE(encrypt("localhost"));
    EXPECT_TRUE(logged("handshake with localhost failed: unable to get local issuer certificate"));
    // An empty host name fails and logs kTlsNoHost.
    EXPECT_FALSE(encrypt(""));
    EXPECT_TRUE(logged(socket_texts::kTlsNoHost));

    // With verification off, the handshake succeeds even though the test CA is not trusted.
    tls_verify = false;  // an administrator may turn verification off
    EXPECT_TRUE(encrypt("localhost"));
}

}  // namespace
