// The request pipeline driven over a socketpair with fake stages: which stages run, in which
// order, for a miss, a hit and a refusal, so that a step one path skips shows here.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http/access_rights.h"
#include "http/answer.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/stages.h"
#include "http/stored.h"
#include "net/socket.h"
#include "proxy/protocol_request.h"

namespace {

// The stage callbacks are plain functions, so they share this global. SetUp clears it before each
// test.
std::vector<std::string> ran;

/// Records the stage it was registered for (its object is the stage's name).
Verdict record_run(void* self, ClientConnection*, Filebuf*) {
    // self is the name that SetUp passed as the processor's object, so `ran` lists stages in the
    // order they ran.
    ran.emplace_back(static_cast<const char*>(self));
    return Verdict::Continue;
}

/// Admits proxy requests, as an access entry would.
Verdict admit_run(void*, ClientConnection* connection, Filebuf*) {
    // Setting ACCESS_PROXY on the transaction stands in for a configured access rule. The requests
    // here use absolute URLs addressed to a proxy.
    connection->txn.access_flags = ACCESS_PROXY;
    return Verdict::Continue;
}

/// A stored copy of five bytes.
class FakeCopy final : public StoredAnswer {
public:
    int64_t next(char* area, int64_t want) override {
        // n is clamped to the bytes left, so reads after all five bytes return 0, and a larger
        // want gets a short read.
        const int64_t n = std::min<int64_t>(want, static_cast<int64_t>(body_.size() - offset_));
        std::memcpy(area, body_.data() + offset_, static_cast<size_t>(n));
        offset_ += static_cast<size_t>(n);
        return n;
    }

private:
    std::string body_ = "hello";
    size_t offset_ = 0;
};

Verdict hit_run(void*, ClientConnection* connection, Filebuf*) {
    // A parsed response plus a stored body makes the transaction look answered at CacheLookup. The
    // Content-Length of 5 matches "hello".
    connection->txn.response =
        http_header_parse_response("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    connection->txn.stored = std::make_unique<FakeCopy>();
    return Verdict::Continue;
}

Verdict refuse_run(void*, ClientConnection* connection, Filebuf*) {
    // The 403 is written first, then Stop ends the pipeline. The refusal test expects RouteCheck
    // to be the last stage recorded.
    answer_page(*connection, 403, "text/plain", "refused\n");
    return Verdict::Stop;
}

struct Named {
    Stage stage;
    const char* name;
};
// One entry per Stage with a printable name for its recorder. This order is only registration
// order; the tests below give the run order.
constexpr Named kStages[] = {
    {Stage::RequestCheck, "RequestCheck"},
    {Stage::RequestModify, "RequestModify"},
    {Stage::ResponseCheck, "ResponseCheck"},
    {Stage::ResponseModify, "ResponseModify"},
    {Stage::BufferCheck, "BufferCheck"},
    {Stage::RequestHeader, "RequestHeader"},
    {Stage::ResponseHeader, "ResponseHeader"},
    {Stage::Authentication, "Authentication"},
    {Stage::Classify, "Classify"},
    {Stage::RequestFilter, "RequestFilter"},
    {Stage::RouteCheck, "RouteCheck"},
    {Stage::CacheLookup, "CacheLookup"},
    {Stage::ServerUnreachable, "ServerUnreachable"},
    {Stage::ServerAnswer, "ServerAnswer"},
    {Stage::ResponseFilter, "ResponseFilter"},
    {Stage::ResponseType, "ResponseType"},
    {Stage::RequestOut, "RequestOut"},
};

/// Registers a recorder at every stage, plus the given processors after them; takes them all
/// out of the process-wide table again at the end.
class Pipeline : public ::testing::Test {
protected:
    void SetUp() override {
        ran.clear();
        // The cast is there only because the processor's object is non-const. record_run reads it
        // back as const char*.
        for (const Named& named : kStages)
            add({named.name, record_run, const_cast<char*>(named.name)}, named.stage);
        add({"admit", admit_run, nullptr}, Stage::Authentication);
    }
    void TearDown() override {
        // The processor table is process-wide. Without this removal, recorders from earlier tests
        // would still run and put duplicate names in `ran`.
        for (const Processor& processor : added_) processors().remove(processor);
    }
    void add(const Processor& processor, Stage stage) {
        // A fatal failure here returns from add only, which is why the assertion sits in a helper
        // and not in SetUp itself.
        ASSERT_TRUE(processors().add(processor, stage));
        added_.push_back(processor);
    }

    /// Sends the request on a socketpair, runs the pipeline on the other end, and returns what
    /// the client got.
    std::string serve(const std::string& request) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // The whole request is written before the pipeline runs, and the socket pair buffers it.
        EXPECT_EQ(::send(fds[1], request.data(), request.size(), 0),
                  static_cast<ssize_t>(request.size()));
        std::unique_ptr<ClientConnection> connection =
            connection_new(std::make_unique<Socket>(fds[0]));
        // A socket pair has no IP peer, so the client address is set by hand.
        connection->ip = "127.0.0.1";
        handle_request(*connection);
        int waited = 0;
        request_finish(*connection, waited);
        // The read loop below stops only at end of data. That comes once the connection, which
        // holds fds[0], is gone.
        connection.reset();
        std::string answer;
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(fds[1], chunk, sizeof chunk)) > 0) answer.append(chunk, n);
        close(fds[1]);
        return answer;
    }

private:
    std::vector<Processor> added_;
};

/// One origin answer on a loopback port, from a thread.
class Origin {
public:
    // The address is zeroed, so port 0 lets the kernel pick a free loopback port, and getsockname
    // reads back which one.
    Origin() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        listen(listener_, 1);
        // The thread serves a single connection. It reads until the blank line that ends the
        // headers, sends a fixed 200 with "hello", and closes.
        thread_ = std::thread([this] {
            const int peer = accept(listener_, nullptr, nullptr);
            std::string request;
            char chunk[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(peer, chunk, sizeof chunk);
                if (n <= 0) break;
                request.append(chunk, n);
            }
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
            (void)::send(peer, answer.data(), answer.size(), 0);
            close(peer);
        });
    }
    ~Origin() {
        // join waits for the thread's single accept, so each Origin must be connected to once or
        // its destructor blocks.
        thread_.join();
        close(listener_);
    }
    int port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

std::string get(int port) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // The URL is absolute because the request is addressed to a proxy, and Host repeats the same
    // host and port.
    return "GET http://" + host + "/x HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

// These are the stages expected on every path up to the cache decision, in run order.
const std::vector<std::string> kBeforeTheCache = {
    "Classify",      "RequestHeader", "Authentication", "RequestModify",
    "RequestFilter", "RouteCheck",    "RequestCheck",   "CacheLookup"};

std::vector<std::string> then(std::vector<std::string> first,
                              const std::vector<std::string>& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

TEST_F(Pipeline, MissRunsEveryStageFromRequestToDelivery) {
    Origin origin;
    const std::string answer = serve(get(origin.port()));
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 5), "hello");
    // On a miss, RequestOut and ServerAnswer show the origin was asked. ResponseCheck,
    // ResponseModify and ServerUnreachable are registered but not expected to run.
    EXPECT_EQ(ran, then(kBeforeTheCache, {"RequestOut", "ResponseHeader", "ServerAnswer",
                                          "ResponseFilter", "ResponseType", "BufferCheck"}));
}

TEST_F(Pipeline, HitIsDeliveredThroughTheSameResponseStagesAsAMiss) {
    add({"hit", hit_run, nullptr}, Stage::CacheLookup);
    const std::string answer = serve(get(9));  // no server is asked
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 5), "hello");
    // Compared with the miss, only RequestOut and ServerAnswer are absent, so a hit passes through
    // the same response stages.
    EXPECT_EQ(ran, then(kBeforeTheCache,
                        {"ResponseHeader", "ResponseFilter", "ResponseType", "BufferCheck"}));
}

TEST_F(Pipeline, RefusalEndsTheRequestAtItsStage) {
    add({"refuse", refuse_run, nullptr}, Stage::RouteCheck);
    const std::string answer = serve(get(9));
    EXPECT_NE(answer.find(" 403 "), std::string::npos) << answer;
    // The refusal stops at RouteCheck; RequestCheck, CacheLookup and every response stage are
    // absent.
    EXPECT_EQ(ran, (std::vector<std::string>{"Classify", "RequestHeader", "Authentication",
                                             "RequestModify", "RequestFilter", "RouteCheck"}));
}

}  // namespace
