// The client pool over socketpairs: what it hands back to the workers, what it closes, and when.
#include "net/clientpool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "http/protocol.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "runtime/compat.h"
#include "runtime/main.h"
#include "runtime/timers.h"

namespace {

using namespace std::chrono_literals;

// none means no worker call has been recorded for that connection yet.
enum class Outcome { none, served, closed };

/// What the stand-in workers did with each connection handed back.
struct Outcomes {
    // The worker callbacks capture nothing, so they reach this global. record stores the outcome
    // under the mutex and wakes every waiter. wait_for blocks until the connection appears or the
    // limit passes, and returns none on a timeout.
    std::mutex mutex;
    std::condition_variable changed;
    std::map<const CONNECTION_T*, Outcome> seen;

    void record(const CONNECTION_T* c, Outcome outcome) {
        std::lock_guard guard(mutex);
        seen[c] = outcome;
        changed.notify_all();
    }
    Outcome wait_for(const CONNECTION_T* c, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, limit, [&] { return seen.contains(c); });
        return seen.contains(c) ? seen[c] : Outcome::none;
    }
};
Outcomes outcomes;

/// A connection record over one end of a socketpair; the test holds the other end.
struct Parked {
    std::unique_ptr<CONNECTION_T> connection = std::make_unique<CONNECTION_T>();
    UniqueFd peer;

    // fds[0] becomes the connection's socket and fds[1] stays with the test, which writes to it or
    // closes it. keeptimeout is the idle limit in seconds, and requests = 1 is what the pool's
    // table shows in its third column.
    explicit Parked(int keeptimeout, uint32_t id = 7) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        connection->client = std::make_unique<Socket>(fds[0]);
        peer.reset(fds[1]);
        connection->keeptimeout = keeptimeout;
        connection->clientid = id;
        connection->ip = "127.0.0.9";
        connection->requests = 1;
    }
    CONNECTION_T* get() const { return connection.get(); }
};

class ClientPoolTest : public testing::Test {
protected:
    void SetUp() override {
        saved_max = MAXTHREADS;
        // The thread limit is raised and the thread table is set up before the worker hooks are
        // installed. The poller thread then calls PollOnce in a loop until stop is set.
        MAXTHREADS = 64;
        threads_init();
        {
            std::lock_guard guard(outcomes.mutex);
            outcomes.seen.clear();
        }
        WorkerOps ops;
        ops.serve = [](CONNECTION_T* c) {
            outcomes.record(c, Outcome::served);
            return false;
        };
        ops.close = [](CONNECTION_T* c) { outcomes.record(c, Outcome::closed); };
        ops.failed = [](const CONNECTION_T* c) { return c->client->failed(); };
        ops.clientid = [](const CONNECTION_T* c) { return c->clientid; };
        ops.set_slot = [](CONNECTION_T* c, int slot) { c->slot = slot; };
        threads_set_worker(ops);
        pool = std::make_unique<ClientPool>();
        poller = std::thread([this] {
            while (!stop) pool->PollOnce();
        });
    }
    void TearDown() override {
        // Wakeup interrupts a PollOnce that is blocked, so the loop sees stop. The thread is
        // joined before the pool is destroyed, so the poller never uses a freed pool. The wait
        // that follows lasts at most 300 × 10 ms.
        stop = true;
        pool->Wakeup();
        poller.join();
        pool.reset();
        // Let the workers go idle and time out before the next test resets the table.
        for (int i = 0; i < 300; ++i) {
            ThreadReport report;
            thread_report(report);
            if (report.busy == 0 && report.idle == 0 && report.starting <= 1) break;
            std::this_thread::sleep_for(10ms);
        }
        MAXTHREADS = saved_max;
    }

    /// Empties the pool before the test's records go out of scope.
    void release(const Parked& p) {
        // Clean closes whatever is still parked. Waiting for the close callback ensures the pool
        // is done with the record before the Parked object is destroyed.
        pool->Clean();
        EXPECT_EQ(outcomes.wait_for(p.get(), 2s), Outcome::closed);
    }

    std::unique_ptr<ClientPool> pool;
    std::thread poller;
    std::atomic<bool> stop{false};
    int saved_max = 0;
};

TEST_F(ClientPoolTest, NextRequestHandsTheConnectionBackUnfailed) {
    Parked parked(60);
    pool->Add(parked.get());
    std::this_thread::sleep_for(50ms);  // parked and polled, nothing to report yet
    EXPECT_EQ(outcomes.wait_for(parked.get(), 0ms), Outcome::none);
    // Three bytes from the peer make the parked socket readable. The pool then hands the
    // connection to serve, well inside half a second, leaves the socket unfailed and keeps nothing
    // parked.
    ASSERT_EQ(write(parked.peer.get(), "GET", 3), 3);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcomes.wait_for(parked.get(), 2s), Outcome::served);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_FALSE(parked.connection->client->failed());
    EXPECT_EQ(pool->size(), 0u);
}

TEST_F(ClientPoolTest, ClientThatClosesIsDropped) {
    Parked stays(60, 1), leaves(60, 2);
    pool->Add(stays.get());
    pool->Add(leaves.get());
    // Closing the test's end gives the parked end end-of-file. The pool closes that connection and
    // marks its socket failed, while the other one stays parked.
    leaves.peer.reset();
    EXPECT_EQ(outcomes.wait_for(leaves.get(), 2s), Outcome::closed);
    EXPECT_TRUE(leaves.connection->client->failed());
    EXPECT_EQ(outcomes.wait_for(stays.get(), 100ms), Outcome::none);
    EXPECT_EQ(pool->size(), 1u);
    release(stays);
}

TEST_F(ClientPoolTest, SilentConnectionClosedAtItsIdleLimit) {
    // The second has already spent a second of its two waiting elsewhere.
    Parked one(1, 1), two(2, 2), patient(30, 3);
    auto start = std::chrono::steady_clock::now();
    pool->Add(patient.get());
    pool->Add(one.get());
    // The second argument counts seconds already spent idle. Both connections therefore reach
    // their limit after about one second, which the bounds of 1 s and 2 s check, and the 30-second
    // one stays.
    pool->Add(two.get(), 1);
    for (Parked* p : {&one, &two}) {
        EXPECT_EQ(outcomes.wait_for(p->get(), 3s), Outcome::closed);
        EXPECT_TRUE(p->connection->client->failed());
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(outcomes.wait_for(patient.get(), 0ms), Outcome::none);
    release(patient);
}

TEST_F(ClientPoolTest, CleanClosesEveryParkedConnectionAndListsNoneAfter) {
    std::vector<std::unique_ptr<Parked>> parked;
    for (uint32_t id = 1; id <= 10; ++id) {
        parked.push_back(std::make_unique<Parked>(60, id));
        pool->Add(parked.back()->get());
    }
    // This waits up to a second for all ten connections to be listed before the table is drawn.
    for (int i = 0; i < 100 && pool->snapshot().size() < 10; ++i) std::this_thread::sleep_for(10ms);
    Filebuf table;
    pool->show_connections(table);
    std::string html(table.view());
    // Rows alternate between the listeven and listodd classes. The first row starts with client id
    // 1, the address and the request count of 1.
    EXPECT_NE(html.find("<tr class=\"listeven\"><td>1</td><td>127.0.0.9</td><td>1</td><td>0</td>"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("<tr class=\"listodd\"><td>2</td>"), std::string::npos) << html;
    pool->Clean();
    for (auto& p : parked) EXPECT_EQ(outcomes.wait_for(p->get(), 2s), Outcome::closed);
    EXPECT_EQ(pool->size(), 0u);
}

}  // namespace
