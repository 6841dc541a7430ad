// The thread table's hand-over and reuse, and the timer list.
#include "process/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "process/timers.h"
#include "runtime/options.h"

namespace {

/// What the test sees of a stand-in job after the thread table has destroyed it.
struct Probe {
    uint32_t id = 1;
    std::atomic<int> slot{-1};
    std::promise<pthread_t>* served = nullptr;
    std::shared_future<void>* release = nullptr;
    std::atomic<bool> closed{false};
};

/// A stand-in connection: the thread table only passes it to the worker operations.
struct FakeJob : WorkerJob {
    explicit FakeJob(Probe& p) : probe(&p) { clientid = p.id; }
    Probe* probe;
};

WorkerJobPtr job(Probe& probe) {
    return std::make_unique<FakeJob>(probe);
}

Probe& probe_of(const WorkerJob& job) {
    return *static_cast<const FakeJob&>(job).probe;
}

class Threads : public testing::Test {
protected:
    void SetUp() override {
        saved_max = options_edit().maxthreads;
        saved_timeout = options_edit().thread_timeout;
        threads_init();
        WorkerOps ops;
        ops.serve = [](WorkerJobPtr& j) {
            Probe& p = probe_of(*j);
            p.slot = j->slot;
            if (p.release) p.release->wait();
            j.reset();  // done with it: the probe may go away once served is set
            if (p.served) p.served->set_value(pthread_self());
            return false;
        };
        ops.close = [](WorkerJobPtr j) { probe_of(*j).closed = true; };
        ops.failed = [](const WorkerJob&) { return false; };
        threads_set_worker(ops);
    }
    void TearDown() override {
        // Let idle workers time out, so the next test starts with an empty table.
        for (int i = 0; i < 400; ++i) {
            ThreadReport report;
            thread_report(report);
            if (report.idle == 0 && report.busy == 0 && report.starting <= 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        options_edit().maxthreads = saved_max;
        options_edit().thread_timeout = saved_timeout;
    }
    int saved_max = 0, saved_timeout = 0;
};

TEST_F(Threads, FinishedWorkerServesTheNextConnection) {
    options_edit().thread_timeout = 2;
    std::promise<pthread_t> first_done, second_done;
    Probe first, second;
    first.served = &first_done;
    second.served = &second_done;
    ASSERT_GE(add_new_connection(job(first)), 1);
    pthread_t first_thread = first_done.get_future().get();
    // Wait until the worker has gone idle, then hand it the next connection.
    for (int i = 0; i < 200; ++i) {
        ThreadReport report;
        thread_report(report);
        if (report.idle == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(add_new_connection(job(second)), 1);
    EXPECT_TRUE(pthread_equal(second_done.get_future().get(), first_thread));
    EXPECT_EQ(first.slot.load(), second.slot.load());
}

TEST_F(Threads, FullTableClosesTheConnectionAtOnce) {
    options_edit().maxthreads = 2;  // slot 0 is the main thread: one worker
    options_edit().thread_timeout = 1;
    std::promise<void> gate;
    std::shared_future<void> release = gate.get_future().share();
    std::promise<pthread_t> busy_done;
    Probe busy, refused;
    busy.release = &release;
    busy.served = &busy_done;
    ASSERT_EQ(add_new_connection(job(busy)), 1);
    EXPECT_EQ(add_new_connection(job(refused)), -1);
    EXPECT_TRUE(refused.closed);
    gate.set_value();
    busy_done.get_future().get();
}

/// Busy workers past which a new job waits for one (the thread table's own bound).
constexpr int kWorkersBeforeQueue = 24;

TEST_F(Threads, BusyWorkersLetNewJobsWaitAndStalledOnesGetAThread) {
    options_edit().maxthreads = 2 * kWorkersBeforeQueue;
    options_edit().thread_timeout = 1;
    std::promise<void> gate;
    std::shared_future<void> release = gate.get_future().share();
    std::vector<std::unique_ptr<Probe>> busy;
    std::vector<std::promise<pthread_t>> done(kWorkersBeforeQueue + 1);
    for (int i = 0; i < kWorkersBeforeQueue; ++i) {
        busy.push_back(std::make_unique<Probe>());
        busy.back()->release = &release;
        busy.back()->served = &done[i];
        ASSERT_GE(add_new_connection(job(*busy.back())), 1);
    }
    Probe waiting;
    waiting.served = &done.back();
    EXPECT_EQ(add_new_connection(job(waiting)), 0) << "waits instead of starting a thread";
    // Every worker is stuck: the waiting one gets a thread of its own after a moment.
    auto served = done.back().get_future();
    EXPECT_EQ(served.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_FALSE(waiting.closed);
    gate.set_value();
    for (int i = 0; i < kWorkersBeforeQueue; ++i) done[i].get_future().get();
}

time_t fake_now = 1000;

TEST(Timers, EqualDueTimesFireInOrderAdded) {
    fake_now = 1000;
    timers_set_clock([] { return fake_now; });
    TimerList timers;
    std::string order;
    timers_add(timers, 5, false, [&] { order += "a"; });
    timers_add(timers, 5, false, [&] { order += "b"; });
    timers_add(timers, 2, false, [&] { order += "c"; });
    timers_check(timers, 1004);
    EXPECT_EQ(order, "c");
    timers_check(timers, 1005);
    EXPECT_EQ(order, "cab");
    EXPECT_TRUE(timers.entries.empty());
    timers_set_clock([] { return time(nullptr); });
}

TEST(Timers, SlowRepeatingTimerFiresASecondAfterItReturns) {
    fake_now = 1000;
    timers_set_clock([] { return fake_now; });
    TimerList timers;
    int calls = 0;
    timers_add(timers, 2, true, [&] {
        ++calls;
        fake_now += 7;  // the callback outruns its period
    });
    fake_now = 1002;
    timers_check(timers);
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(timers.entries.size(), 1u);
    EXPECT_EQ(timers.entries.front().due, 1010);
    timers_check(timers);  // no burst of catch-up calls
    EXPECT_EQ(calls, 1);
    timers_set_clock([] { return time(nullptr); });
}

}  // namespace
