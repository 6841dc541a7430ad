// The thread table: worker threads that serve client connections, reused while idle, and the
// service threads.
#include "process/threads.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>

#include "logging/log.h"
#include "process/threads_texts.h"
#include "runtime/assert.h"
#include "runtime/clientid.h"
#include "runtime/options.h"

std::mutex threadlistlock;

namespace {

/// Never freed: detached workers waiting out their idle time may still wake while static
/// destructors run at exit, and must find their slot there.
ThreadSlot* const slots = new ThreadSlot[kMaxThreadSlots];
WorkerOps worker_ops;

thread_local int current_slot = -1;

/// Workers busy before a new job waits for one to finish instead of starting a thread: past
/// this, more threads only share the same cores, and a burst of connections would start one
/// each. Jobs that wait longer than kQueueStall start further threads, up to `maxthreads`,
/// while fewer than kRunnableWorkers busy workers are using (or waiting for) a core: workers
/// all blocked on slow peers make room, workers merely sharing the cores do not. A queue that
/// has not moved for kQueueStallLong gets one thread per round whatever the count says, for
/// workers blocked where nobody counts them.
constexpr int kWorkersBeforeQueue = 24;
constexpr auto kQueueStall = std::chrono::milliseconds(5);
constexpr auto kQueueStallLong = std::chrono::milliseconds(100);
constexpr int kRunnableWorkers = 8;

/// Idle workers, the one that went idle last on top (its stack and caches are warm). Guarded
/// by `threadlistlock`, like the jobs waiting for a worker. Like the slots, these lists are
/// never freed: a detached worker may still use them while static destructors run at exit.
std::vector<int>& idle_slots = *new std::vector<int>;
struct Waiting {
    WorkerJobPtr job;
    std::chrono::steady_clock::time_point since;
};
std::deque<Waiting>& waiting_jobs = *new std::deque<Waiting>;
/// When a worker last took a waiting job: while they keep taking them, more threads would only
/// share the same cores.
std::chrono::steady_clock::time_point last_take;
std::atomic<size_t> waiting_count{0};
// Never destroyed: the watcher thread waits on it for the life of the process, and destroying
// a condition variable with a waiter blocks the exit for ever.
std::condition_variable& waiting_changed = *new std::condition_variable;
/// The watcher waits for an empty queue to fill: only then does a new job need to wake it.
bool watcher_idle = false;
int busy_workers = 0;
thread_local bool is_worker = false;
/// ThreadWaitScopes the calling thread is inside: only the outermost marks its slot.
thread_local int wait_depth = 0;
/// A wait this short is part of serving a request (a fast origin's answer), not a stall.
constexpr auto kLongWait = std::chrono::milliseconds(1);
/// Worker threads alive, for the memory kept after a burst.
std::atomic<int> live_workers{0};
std::atomic<int> peak_workers{0};

int used_slots() {
    return std::min(std::max(options().maxthreads, 1), kMaxThreadSlots);
}

/// One past the highest slot ever given a thread: scans of the table stop there, since the
/// slots beyond have always been free (the table has room for 16,384). Guarded by the lock.
int slots_high = 0;

void slot_taken(int slot) {
    slots_high = std::max(slots_high, slot + 1);
}

int scan_end() {
    return std::min(slots_high, used_slots());
}

/// What a new thread needs before it can find its own slot.
struct ThreadStart {
    int slot;
    WorkerJobPtr job;  ///< a worker's first job
    void (*service)(void*) = nullptr;
    void* arg = nullptr;
};

void worker_run(int slot, WorkerJobPtr job);

void* thread_trampoline(void* raw) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    current_slot = start->slot;
    if (start->service) {
        start->service(start->arg);
        // A service that ends (one not configured, say) gives its slot back.
        std::lock_guard guard(threadlistlock);
        slots[start->slot].state = SLOT_FREE;
    } else {
        is_worker = true;
        const int live = live_workers.fetch_add(1, std::memory_order_relaxed) + 1;
        int peak = peak_workers.load(std::memory_order_relaxed);
        while (live > peak && !peak_workers.compare_exchange_weak(peak, live)) {
        }
        worker_run(start->slot, std::move(start->job));
        live_workers.fetch_sub(1, std::memory_order_relaxed);
    }
    return nullptr;
}

/// Starts a detached thread on `slot`; logs and returns false on failure. Caller holds the lock.
bool start_thread(ThreadStart* start, int64_t stack, const char* function, bool internal) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        putlog(LOG_ERRORS, internal ? timers_texts::kAttrInitInternal : timers_texts::kAttrInit, rc,
               strerror(rc), function);
        return false;
    }
    std::unique_ptr<pthread_attr_t, int (*)(pthread_attr_t*)> guard(&attr, pthread_attr_destroy);
    if ((rc = pthread_attr_setstacksize(&attr, static_cast<size_t>(stack))) != 0) {
        putlog(LOG_ERRORS, timers_texts::kStackSize, rc, strerror(rc), function,
               static_cast<long>(options().max_opt_stack));
        return false;
    }
    if ((rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED)) != 0) {
        putlog(LOG_ERRORS, timers_texts::kDetach, rc, strerror(rc), function);
        return false;
    }
    pthread_t tid;
    // The new thread owns `start` from here on and may free it before pthread_create returns.
    const int slot = start->slot;
    if ((rc = pthread_create(&tid, &attr, thread_trampoline, start)) != 0) {
        putlog(LOG_ERRORS, timers_texts::kCreate, rc, strerror(rc), function);
        return false;
    }
    slots[slot].tid = tid;
    return true;
}

int first_free_slot() {
    for (int i = 0; i < used_slots(); ++i)
        if (slots[i].state == SLOT_FREE) return i;
    return -1;
}

/// Forgets the slot's last request; its thread is idle or new.
void slot_clear_request(ThreadSlot& slot) {
    std::lock_guard info(slot.info_lock);
    slot.requests = 0;
    slot.method.clear();
    slot.url.clear();
    slot.client_ip.clear();
}

void job_close(WorkerJobPtr job) {
    if (worker_ops.close) worker_ops.close(std::move(job));
}

/// Serves a job until the request engine keeps it elsewhere or it ends (and is destroyed).
void serve_job(WorkerJobPtr job, int slot) {
    thread_set_clientid(job->clientid);
    {
        std::lock_guard guard(threadlistlock);
        slots[slot].state = SLOT_BUSY;
    }
    {
        std::string ip = worker_ops.client_ip ? worker_ops.client_ip(*job) : "";
        std::lock_guard info(slots[slot].info_lock);
        slots[slot].started = time(nullptr);
        slots[slot].client_ip = std::move(ip);
    }
    if (!worker_ops.failed(*job))
        while (job && worker_ops.serve(job)) {
        }
    if (job) job_close(std::move(job));
    thread_set_clientid(0);
}

/// The next waiting job, if any; `by_worker` when a worker that finished takes it (the queue
/// moves). Caller holds the lock.
WorkerJobPtr waiting_take(bool by_worker = true) {
    if (waiting_jobs.empty()) return nullptr;
    WorkerJobPtr job = std::move(waiting_jobs.front().job);
    waiting_jobs.pop_front();
    if (by_worker) last_take = std::chrono::steady_clock::now();
    waiting_count.store(waiting_jobs.size(), std::memory_order_relaxed);
    return job;
}

void idle_remove(int slot) {
    auto it = std::find(idle_slots.begin(), idle_slots.end(), slot);
    if (it != idle_slots.end()) idle_slots.erase(it);
}

/// A worker's life: serve the job, then the jobs waiting for a worker, then wait idle for the
/// next one for `thread_timeout` seconds before the slot is given up.
void worker_run(int slot, WorkerJobPtr job) {
    ThreadSlot& self = slots[slot];
    while (job) {
        job->slot = slot;
        serve_job(std::move(job), slot);
        job.reset();  // served and gone: only a handed-over job is served next
        slot_clear_request(self);

        std::unique_lock lock(threadlistlock);
        if ((job = waiting_take())) continue;
        self.state = SLOT_IDLE;
        --busy_workers;
        idle_slots.push_back(slot);
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(options().thread_timeout);
        self.wakeup.wait_until(lock, deadline, [&] { return self.handoff != nullptr; });
        if (!self.handoff) {
            // Timed out idle: nobody may hand it a job any more once it has left the idle list.
            idle_remove(slot);
            lock.unlock();
            rusage_update();
            lock.lock();
        }
        if (self.handoff) {  // handed a job while waiting: serve it
            job = std::move(self.handoff);
            self.state = SLOT_BUSY;
            continue;
        }
        self.state = SLOT_FREE;
    }
}

/// Starts a new worker thread for the job; its slot, or -1 (the job left with the caller) when
/// none can start. Caller holds the lock.
int worker_start_locked(WorkerJobPtr& job) {
    if (options().maxthreads <= 0) return -1;
    int slot = first_free_slot();
    if (slot < 0) return -1;
    auto start = std::make_unique<ThreadStart>();
    start->slot = slot;
    start->job = std::move(job);
    slots[slot].state = SLOT_STARTING;
    slot_taken(slot);
    ThreadStart* raw = start.release();
    if (!start_thread(raw, options().max_opt_stack, "thread_create", false)) {
        slots[slot].state = SLOT_FREE;
        job = std::move(raw->job);
        delete raw;
        return -1;
    }
    ++busy_workers;
    ThreadSlot& s = slots[slot];
    slot_clear_request(s);
    return slot;
}

int worker_start(WorkerJobPtr& job) {
    std::lock_guard guard(threadlistlock);
    return worker_start_locked(job);
}

/// Gives the job to an idle worker; its slot, or -1 when none is idle.
int worker_wake(WorkerJobPtr& job) {
    std::lock_guard guard(threadlistlock);
    while (!idle_slots.empty()) {
        const int i = idle_slots.back();
        idle_slots.pop_back();
        ThreadSlot& slot = slots[i];
        if (slot.state != SLOT_IDLE || slot.handoff) continue;
        job->slot = i;
        slot.handoff = std::move(job);
        slot.state = SLOT_STARTING;
        ++busy_workers;
        slot.wakeup.notify_one();
        return i;
    }
    return -1;
}

int64_t steady_ns(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

/// Busy workers that have waited on a peer for kLongWait or longer. Caller holds the lock.
int long_waiters(std::chrono::steady_clock::time_point now) {
    const int64_t before = steady_ns(now - kLongWait);
    int count = 0;
    for (int i = 0; i < scan_end(); ++i) {
        if (slots[i].state != SLOT_BUSY) continue;
        const int64_t since = slots[i].waiting_since.load(std::memory_order_relaxed);
        if (since != 0 && since <= before) ++count;
    }
    return count;
}

/// Starts workers for the oldest waiting jobs when the queue has not moved for a while; how
/// many were started. Caller holds the lock.
int waiting_unstall(std::chrono::steady_clock::time_point now) {
    int started = 0;
    // Counted once a round, and only for a queue that stands still (this runs on every job
    // that arrives while workers are busy): the threads started below are busy, not waiting.
    int waiters = -1;
    while (!waiting_jobs.empty() && now - waiting_jobs.front().since >= kQueueStall &&
           now - last_take >= kQueueStall) {
        const auto since = waiting_jobs.front().since;
        if (waiters < 0) waiters = long_waiters(now);
        const bool cores_free = busy_workers - waiters < kRunnableWorkers;
        const bool long_stall = started == 0 && now - since >= kQueueStallLong;
        if (!cores_free && !long_stall) break;
        WorkerJobPtr job = waiting_take(false);
        if (worker_start_locked(job) < 0) {
            waiting_jobs.push_front({std::move(job), since});
            waiting_count.store(waiting_jobs.size(), std::memory_order_relaxed);
            break;
        }
        ++started;
    }
    return started;
}

/// Watches the waiting jobs while there are any, so that they are not stuck behind workers all
/// blocked on slow peers when no new job arrives to notice. It takes no slot of the table.
void* waiting_watch(void*) {
    std::unique_lock lock(threadlistlock);
    for (;;) {
        watcher_idle = true;
        waiting_changed.wait(lock, [] { return !waiting_jobs.empty(); });
        watcher_idle = false;
        waiting_unstall(std::chrono::steady_clock::now());
        // A pause nobody interrupts: a job queued meanwhile cannot have stalled before it ends,
        // and waking the watcher for each one would cost a switch per queued job.
        waiting_changed.wait_for(lock, kQueueStall);
    }
}

/// Lets the job wait for the next worker to finish when enough are busy; false when it should
/// have a thread now.
bool waiting_add(WorkerJobPtr& job) {
    static std::once_flag watcher;
    std::lock_guard guard(threadlistlock);
    const auto now = std::chrono::steady_clock::now();
    waiting_unstall(now);
    if (busy_workers < kWorkersBeforeQueue || options().maxthreads <= kWorkersBeforeQueue)
        return false;
    std::call_once(watcher, [] {
        pthread_t tid;
        if (pthread_create(&tid, nullptr, waiting_watch, nullptr) == 0) pthread_detach(tid);
    });
    waiting_jobs.push_back({std::move(job), now});
    waiting_count.store(waiting_jobs.size(), std::memory_order_relaxed);
    if (watcher_idle) waiting_changed.notify_one();
    return true;
}

}  // namespace

void threads_set_worker(const WorkerOps& ops) {
    worker_ops = ops;
}

void threads_init() {
    std::lock_guard guard(threadlistlock);
    for (int i = 0; i < kMaxThreadSlots; ++i) {
        slots[i].state = SLOT_FREE;
        slots[i].handoff.reset();
        slots[i].tid = {};
    }
    idle_slots.clear();
    // Room for every slot from the start: the list never moves while idle workers read it.
    idle_slots.reserve(kMaxThreadSlots);
    waiting_jobs.clear();
    waiting_count = 0;
    busy_workers = 0;
    slots[0].tid = pthread_self();
    slots[0].state = SLOT_STARTING;
    slots_high = 1;
    {
        std::lock_guard info(slots[0].info_lock);
        slots[0].slot_clientid = 0;
    }
    current_slot = 0;
}

int thread_find() {
    FRELLA_ASSERT(current_slot >= 0);
    return current_slot;
}

void thread_set_clientid(uint32_t id) {
    thread_store_clientid(id);
    if (current_slot < 0) return;
    std::lock_guard info(slots[current_slot].info_lock);
    slots[current_slot].slot_clientid = id;
}

int thread_create_internal(void (*start)(void*), void* arg) {
    std::lock_guard guard(threadlistlock);
    int slot = first_free_slot();
    if (slot < 0) {
        putlog(LOG_ERRORS | LOG_NETWORK, timers_texts::kIncreaseMaxThreads, options().maxthreads);
        return -1;
    }
    slots[slot].state = SLOT_STARTING;
    slot_taken(slot);
    auto start_arg = std::make_unique<ThreadStart>();
    start_arg->slot = slot;
    start_arg->service = start;
    start_arg->arg = arg;
    if (!start_thread(start_arg.get(), kServiceStackSize, "thread_create_internal", true)) {
        slots[slot].state = SLOT_FREE;
        return -1;
    }
    start_arg.release();  // the new thread owns it
    return slot;
}

int add_new_connection(WorkerJobPtr job) {
    const uint32_t id = job->clientid;
    thread_set_clientid(id);
    int slot = worker_wake(job);
    if (slot < 0 && waiting_add(job)) slot = 0;
    if (slot < 0) slot = worker_start(job);
    if (worker_ops.handled) worker_ops.handled(id);
    if (job) job_close(std::move(job));  // nobody could take it
    thread_set_clientid(0);
    return slot;
}

void thread_set_request(int requests, const std::string& url, const std::string& method) {
    if (current_slot < 0) return;
    ThreadSlot& slot = slots[current_slot];
    std::lock_guard info(slot.info_lock);
    slot.requests = requests;
    slot.url = url;
    slot.method = method;
    slot.started = time(nullptr);
}

void thread_report(ThreadReport& report) {
    report = {};
    std::lock_guard guard(threadlistlock);
    for (int i = 0; i < scan_end(); ++i) {
        switch (slots[i].state) {
            case SLOT_FREE:
                break;
            case SLOT_BUSY:
                ++report.busy;
                break;
            case SLOT_IDLE:
                ++report.idle;
                break;
            default:
                ++report.starting;
                break;
        }
    }
    report.free = used_slots() - report.busy - report.idle - report.starting;
}

std::vector<ThreadSlotInfo> thread_slots_snapshot() {
    std::vector<ThreadSlotInfo> out;
    std::lock_guard guard(threadlistlock);
    for (int i = 0; i < scan_end(); ++i) {
        const ThreadSlot& s = slots[i];
        if (s.state == SLOT_FREE) continue;
        std::lock_guard info(s.info_lock);
        out.push_back(
            {i, s.state, s.slot_clientid, s.requests, s.client_ip, s.url, s.method, s.started});
    }
    return out;
}

ResourceTotals& resource_totals() {
    static ResourceTotals totals;
    return totals;
}

void rusage_update() {
    // The ending thread's own usage: adding the whole process's usage for every thread that ends
    // would count the same seconds many times over.
    struct rusage usage;
    if (getrusage(RUSAGE_THREAD, &usage) != 0) return;
    ResourceTotals& t = resource_totals();
    std::lock_guard guard(t.mutex);
    t.utime_usec += usage.ru_utime.tv_usec;
    t.utime_sec += usage.ru_utime.tv_sec + t.utime_usec / 1000000;
    t.utime_usec %= 1000000;
    t.stime_usec += usage.ru_stime.tv_usec;
    t.stime_sec += usage.ru_stime.tv_sec + t.stime_usec / 1000000;
    t.stime_usec %= 1000000;
    t.minflt += usage.ru_minflt;
    t.majflt += usage.ru_majflt;
}

WorkerCounts threads_worker_counts() {
    const int live = live_workers.load(std::memory_order_relaxed);
    return {live, std::max(live, peak_workers.exchange(live))};
}

bool threads_jobs_waiting() {
    return waiting_count.load(std::memory_order_relaxed) > 0;
}

ThreadWaitScope::ThreadWaitScope() : counted_(is_worker && current_slot >= 0 && wait_depth++ == 0) {
    if (counted_)
        slots[current_slot].waiting_since.store(steady_ns(std::chrono::steady_clock::now()),
                                                std::memory_order_relaxed);
}

ThreadWaitScope::~ThreadWaitScope() {
    if (!is_worker || current_slot < 0) return;
    --wait_depth;
    if (counted_) slots[current_slot].waiting_since.store(0, std::memory_order_relaxed);
}

int thread_poll(pollfd* fds, nfds_t count, int timeout) {
    // A poll that cannot sleep is not a wait.
    if (timeout == 0) return poll(fds, count, 0);
    ThreadWaitScope waiting;
    return poll(fds, count, timeout);
}
