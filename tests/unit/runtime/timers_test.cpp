// The thread table's hand-over and reuse, and the timer list.
#include "runtime/timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "runtime/main.h"

namespace {

/// A stand-in connection: the thread table only passes it to the worker operations.
struct FakeConnection {
    uint32_t id = 1;
    int slot = -1;
    std::promise<pthread_t>* served = nullptr;
    std::shared_future<void>* release = nullptr;
    std::atomic<bool> closed{false};
};
FakeConnection* fake(CONNECTION_T* c) {
    return reinterpret_cast<FakeConnection*>(c);
}
const FakeConnection* fake(const CONNECTION_T* c) {
    return reinterpret_cast<const FakeConnection*>(c);
}
CONNECTION_T* real(FakeConnection* c) {
    return reinterpret_cast<CONNECTION_T*>(c);
}

class Threads : public testing::Test {
protected:
    void SetUp() override {
        saved_max = MAXTHREADS;
        saved_timeout = THREAD_TIMEOUT;
        threads_init();
        WorkerOps ops;
        ops.serve = [](CONNECTION_T* c) {
            if (fake(c)->release) fake(c)->release->wait();
            if (fake(c)->served) fake(c)->served->set_value(pthread_self());
            return false;
        };
        ops.close = [](CONNECTION_T* c) { fake(c)->closed = true; };
        ops.failed = [](const CONNECTION_T*) { return false; };
        ops.clientid = [](const CONNECTION_T* c) { return fake(c)->id; };
        ops.set_slot = [](CONNECTION_T* c, int slot) { fake(c)->slot = slot; };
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
        MAXTHREADS = saved_max;
        THREAD_TIMEOUT = saved_timeout;
    }
    int saved_max = 0, saved_timeout = 0;
};

TEST_F(Threads, FinishedWorkerServesTheNextConnection) {
    THREAD_TIMEOUT = 2;
    std::promise<pthread_t> first_done, second_done;
    FakeConnection first, second;
    first.served = &first_done;
    second.served = &second_done;
    ASSERT_GE(add_new_connection(real(&first)), 1);
    pthread_t first_thread = first_done.get_future().get();
    // Wait until the worker has gone idle, then hand it the next connection.
    for (int i = 0; i < 200; ++i) {
        ThreadReport report;
        thread_report(report);
        if (report.idle == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(add_new_connection(real(&second)), 1);
    EXPECT_TRUE(pthread_equal(second_done.get_future().get(), first_thread));
    EXPECT_EQ(first.slot, second.slot);
}

TEST_F(Threads, FullTableClosesTheConnectionAtOnce) {
    MAXTHREADS = 2;  // slot 0 is the main thread: one worker
    THREAD_TIMEOUT = 1;
    std::promise<void> gate;
    std::shared_future<void> release = gate.get_future().share();
    std::promise<pthread_t> busy_done;
    FakeConnection busy, refused;
    busy.release = &release;
    busy.served = &busy_done;
    ASSERT_EQ(add_new_connection(real(&busy)), 1);
    EXPECT_EQ(add_new_connection(real(&refused)), -1);
    EXPECT_TRUE(refused.closed);
    gate.set_value();
    busy_done.get_future().get();
}

time_t fake_now = 1000;

TEST(Timers, EqualDueTimesFireInOrderAdded) {
    fake_now = 1000;
    timers_set_clock([] { return fake_now; });
    TIMERS timers;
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
    TIMERS timers;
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
