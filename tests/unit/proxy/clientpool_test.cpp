// The client pool over socketpairs: what it hands back to the workers, what it closes, and when.
#include "proxy/clientpool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "http/connection.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "process/threads.h"
#include "runtime/compat.h"
#include "runtime/options.h"

namespace {

using namespace std::chrono_literals;

// none means the connection has not yet reached either the serve or the close operation.
enum class Outcome { none, served, closed };

/// What the stand-in workers did with each connection handed back.
struct Outcomes {
    // Guards every field below, since worker threads record while the test thread reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::map<const ClientConnection*, Outcome> seen;
    std::map<const ClientConnection*, bool> failed_when_seen;
    std::vector<WorkerJobPtr> kept;  ///< records handed back live on, for the test to look at

    // Runs on a worker thread from serve or close. It also notes whether the client socket
    // reported failure at that moment, and keeps the job alive so the raw pointer the test uses as
    // a map key stays valid.
    void record(WorkerJobPtr job, Outcome outcome) {
        auto* c = static_cast<const ClientConnection*>(job.get());
        std::lock_guard guard(mutex);
        seen[c] = outcome;
        failed_when_seen[c] = c->client->failed();
        kept.push_back(std::move(job));
        changed.notify_all();
    }
    bool failed(const ClientConnection* c) {
        std::lock_guard guard(mutex);
        return failed_when_seen[c];
    }
    // Waits up to limit for an entry for c; a zero limit only checks what is there now.
    Outcome wait_for(const ClientConnection* c, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, limit, [&] { return seen.contains(c); });
        return seen.contains(c) ? seen[c] : Outcome::none;
    }
};
// Global so the capture-less lambdas given to the thread table can reach it.
Outcomes outcomes;

/// A connection record over one end of a socketpair; the test holds the other end.
struct Parked {
    // raw is taken before take() moves the record away, so the test can still name the connection
    // after the pool owns it.
    std::unique_ptr<ClientConnection> connection = std::make_unique<ClientConnection>();
    ClientConnection* raw = connection.get();
    UniqueFd peer;

    // requests = 1 marks a connection that has already had a request; the first-request test below
    // sets it back to 0.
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
    const ClientConnection* get() const { return raw; }
    /// The record, for the pool to own.
    std::unique_ptr<ClientConnection> take() { return std::move(connection); }
};

class ClientPoolTest : public testing::Test {
protected:
    void SetUp() override {
        saved_max = options_edit().maxthreads;
        options_edit().maxthreads = 64;
        threads_init();
        {
            std::lock_guard guard(outcomes.mutex);
            outcomes.seen.clear();
            outcomes.failed_when_seen.clear();
            outcomes.kept.clear();
        }
        WorkerOps ops;
        ops.serve = [](WorkerJobPtr& job) {
            outcomes.record(std::move(job), Outcome::served);
            return false;
        };
        ops.close = [](WorkerJobPtr job) { outcomes.record(std::move(job), Outcome::closed); };
        ops.failed = [](const WorkerJob& job) {
            return static_cast<const ClientConnection&>(job).client->failed();
        };
        threads_set_worker(ops);
        pool = std::make_unique<ClientPool>();
        poller = std::thread([this] {
            while (!stop) pool->poll_once();
        });
    }
    void TearDown() override {
        // stop alone cannot end a poller blocked in poll_once; wakeup makes it return, and it is
        // joined before the pool it uses is destroyed.
        stop = true;
        pool->wakeup();
        poller.join();
        pool.reset();
        // Let the workers go idle and time out before the next test resets the table.
        for (int i = 0; i < 300; ++i) {
            ThreadReport report;
            thread_report(report);
            if (report.busy == 0 && report.idle == 0 && report.starting <= 1) break;
            std::this_thread::sleep_for(10ms);
        }
        options_edit().maxthreads = saved_max;
    }

    /// Empties the pool before the test's records go out of scope.
    void release(const Parked& p) {
        // clean closes whatever is still parked; waiting for the close outcome keeps the record
        // alive until the pool is done with it.
        pool->clean();
        EXPECT_EQ(outcomes.wait_for(p.get(), 2s), Outcome::closed);
    }

    std::unique_ptr<ClientPool> pool;
    std::thread poller;
    std::atomic<bool> stop{false};
    int saved_max = 0;
};

TEST_F(ClientPoolTest, NextRequestHandsTheConnectionBackUnfailed) {
    Parked parked(60);
    pool->add(parked.take());
    // Gives the poller time to pick up the new connection before the client writes.
    std::this_thread::sleep_for(50ms);  // parked and polled, nothing to report yet
    EXPECT_EQ(outcomes.wait_for(parked.get(), 0ms), Outcome::none);
    ASSERT_EQ(write(parked.peer.get(), "GET", 3), 3);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcomes.wait_for(parked.get(), 2s), Outcome::served);
    // A bound well under a second shows the connection came back when it became readable, not on a
    // timer tick.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_FALSE(outcomes.failed(parked.get()));
    EXPECT_EQ(pool->size(), 0u);
}

TEST_F(ClientPoolTest, ConnectionParkedAgainIsWatchedAgain) {
    // The second was never registered although its record says so: the guess must not lose it.
    Parked again(60, 1), stale(60, 2);
    // The record claims to be registered although this pool never saw it.
    stale.raw->pool_watched = true;
    pool->add(again.take());
    pool->add(stale.take());
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(write(again.peer.get(), "GET", 3), 3);
        ASSERT_EQ(outcomes.wait_for(again.get(), 2s), Outcome::served) << "round " << round;
        std::unique_ptr<ClientConnection> back;
        {
            std::lock_guard guard(outcomes.mutex);
            outcomes.seen.erase(again.get());
            auto it = std::find_if(outcomes.kept.begin(), outcomes.kept.end(),
                                   [&](const WorkerJobPtr& job) { return job.get() == again.raw; });
            ASSERT_NE(it, outcomes.kept.end());
            // Takes ownership back from kept, so the record must also be erased from kept or it
            // would be owned twice.
            back.reset(static_cast<ClientConnection*>(it->release()));
            outcomes.kept.erase(it);
        }
        char request[3];
        // Consumes the three bytes, or the socket would still be readable and come straight back
        // when parked again.
        ASSERT_EQ(read(back->client->fd(), request, sizeof request), 3);
        pool->add(std::move(back));  // still registered from the last round, now re-armed
    }
    ASSERT_EQ(write(stale.peer.get(), "GET", 3), 3);
    EXPECT_EQ(outcomes.wait_for(stale.get(), 2s), Outcome::served);
    release(again);
}

TEST_F(ClientPoolTest, ClientThatClosesIsDropped) {
    Parked stays(60, 1), leaves(60, 2);
    pool->add(stays.take());
    pool->add(leaves.take());
    // Closing the test's end makes the pool's end report end of file, so the pool closes the
    // connection with failed() true.
    leaves.peer.reset();
    EXPECT_EQ(outcomes.wait_for(leaves.get(), 2s), Outcome::closed);
    EXPECT_TRUE(outcomes.failed(leaves.get()));
    EXPECT_EQ(outcomes.wait_for(stays.get(), 100ms), Outcome::none);
    EXPECT_EQ(pool->size(), 1u);
    release(stays);
}

TEST_F(ClientPoolTest, SilentConnectionClosedAtItsIdleLimit) {
    // The second has already spent a second of its two waiting elsewhere.
    Parked one(1, 1), two(2, 2), patient(30, 3);
    auto start = std::chrono::steady_clock::now();
    pool->add(patient.take());
    pool->add(one.take());
    // The second argument counts one second already spent, so two and one should both expire about
    // one second after start.
    pool->add(two.take(), 1);
    for (Parked* p : {&one, &two}) {
        EXPECT_EQ(outcomes.wait_for(p->get(), 3s), Outcome::closed);
        EXPECT_TRUE(outcomes.failed(p->get()));
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(outcomes.wait_for(patient.get(), 0ms), Outcome::none);
    release(patient);
}

TEST_F(ClientPoolTest, FullPoolClosesItsLongestIdleConnection) {
    // With room for two, the third add must push out the one parked longest.
    pool->set_limit(2);
    Parked oldest(60, 1), middle(60, 2), newest(60, 3);
    pool->add(oldest.take());
    pool->add(middle.take());
    pool->add(newest.take());
    EXPECT_EQ(outcomes.wait_for(oldest.get(), 2s), Outcome::closed);
    EXPECT_TRUE(outcomes.failed(oldest.get()));
    EXPECT_EQ(pool->size(), 2u);
    // The others are still watched: the newest speaks and is served.
    ASSERT_EQ(write(newest.peer.get(), "GET", 3), 3);
    EXPECT_EQ(outcomes.wait_for(newest.get(), 2s), Outcome::served);
    release(middle);
}

TEST_F(ClientPoolTest, ConnectionWithoutARequestYetWaitsItsFirstRequestLimit) {
    Parked fresh(30, 1);
    // With no request yet, timeout (1 second) applies in place of keeptimeout (30).
    fresh.raw->requests = 0;
    fresh.raw->timeout = 1;  // the first-request limit, not the keep-alive one
    auto start = std::chrono::steady_clock::now();
    pool->add(fresh.take());
    EXPECT_EQ(outcomes.wait_for(fresh.get(), 3s), Outcome::closed);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 1500ms) << "the limit is kept to the moment, not to a one-second tick";
}

TEST_F(ClientPoolTest, CleanClosesEveryParkedConnectionAndListsNoneAfter) {
    std::vector<std::unique_ptr<Parked>> parked;
    for (uint32_t id = 1; id <= 10; ++id) {
        parked.push_back(std::make_unique<Parked>(60, id));
        pool->add(parked.back()->take());
    }
    // Waits up to about a second for the snapshot to list all ten records before the table is
    // built.
    for (int i = 0; i < 100 && pool->snapshot().size() < 10; ++i) std::this_thread::sleep_for(10ms);
    Filebuf table;
    pool->show_connections(table);
    std::string html(table.view());
    // Row for id 1: id, address, request count and then 0; rows alternate between the listeven and
    // listodd classes.
    EXPECT_NE(html.find("<tr class=\"listeven\"><td>1</td><td>127.0.0.9</td><td>1</td><td>0</td>"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("<tr class=\"listodd\"><td>2</td>"), std::string::npos) << html;
    pool->clean();
    // Every record must come back through close, and the pool must be empty afterwards.
    for (auto& p : parked) EXPECT_EQ(outcomes.wait_for(p->get(), 2s), Outcome::closed);
    EXPECT_EQ(pool->size(), 0u);
}

}  // namespace
