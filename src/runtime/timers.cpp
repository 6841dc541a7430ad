// Worker and service threads, the timer list with its one-second thread, and signal handling.
#include "runtime/timers.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>

#include "logging/log.h"
#include "runtime/main.h"
#include "runtime/mem.h"
#include "runtime/timers_texts.h"

// Guards every field of every thread slot; std::mutex is not recursive, so no slot function here
// may be called while it is held, which is why process_new releases it before calling
// thread_create.
std::mutex threadlistlock;

namespace {

// Only the first used_slots() of these are scanned for work or reports, though threads_init resets
// all of them.
std::unique_ptr<ThreadSlot[]> slots = std::make_unique<ThreadSlot[]>(MAX_THREAD_SLOTS);
WorkerOps worker_ops;

// Per-thread copies, read without the lock; current_slot stays -1 in threads not started here, so
// thread_set_request does nothing there and thread_set_clientid skips the slot table.
thread_local uint32_t current_clientid = 0;
thread_local int current_slot = -1;

// Clamps MAXTHREADS into 1..MAX_THREAD_SLOTS: a MAXTHREADS of 0 still counts slot 0, the main
// thread's, and a larger value cannot index past the table.
int used_slots() {
    return std::min(std::max(MAXTHREADS, 1), MAX_THREAD_SLOTS);
}

/// What a new thread needs before it can find its own slot.
struct ThreadStart {
    // Owned and deleted by the new thread once it starts; exactly one of worker and service is
    // set.
    int slot;
    void (*worker)(CONNECTION_T*) = nullptr;
    void (*service)(void*) = nullptr;
    void* arg = nullptr;
};

// Records the slot before running anything, so thread_find works at once inside process_entry; the
// unique_ptr frees the ThreadStart when the work returns.
void* thread_trampoline(void* raw) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    current_slot = start->slot;
    if (start->worker)
        start->worker(static_cast<CONNECTION_T*>(start->arg));
    else
        start->service(start->arg);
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
    // Destroys the attribute object on every return below, on success or failure.
    std::unique_ptr<pthread_attr_t, int (*)(pthread_attr_t*)> guard(&attr, pthread_attr_destroy);
    if ((rc = pthread_attr_setstacksize(&attr, static_cast<size_t>(stack))) != 0) {
        putlog(LOG_ERRORS, timers_texts::kStackSize, rc, strerror(rc), function,
               static_cast<long>(max_opt_stack));
        return false;
    }
    // Detached, so nothing joins the thread; its resources go when it returns.
    if ((rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED)) != 0) {
        putlog(LOG_ERRORS, timers_texts::kDetach, rc, strerror(rc), function);
        return false;
    }
    pthread_t tid;
    // On failure start still belongs to the caller, which deletes it; on success the trampoline
    // owns it.
    if ((rc = pthread_create(&tid, &attr, thread_trampoline, start)) != 0) {
        putlog(LOG_ERRORS, timers_texts::kCreate, rc, strerror(rc), function);
        return false;
    }
    // Written under the caller's lock; the new thread may already run but does not read tid.
    slots[start->slot].tid = tid;
    return true;
}

int first_free_slot() {
    for (int i = 0; i < used_slots(); ++i)
        if (slots[i].state == SLOT_FREE) return i;
    return -1;
}

void slot_clear_strings(ThreadSlot& slot) {
    slot.method.clear();
    slot.url.clear();
    slot.client_ip.clear();
}

/// Serves a connection until the request engine parks or closes it.
void serve_connection(CONNECTION_T* connection, int slot) {
    // Also mirrors the id into this slot for thread_slots_snapshot.
    thread_set_clientid(worker_ops.clientid(connection));
    // A connection already marked failed is closed without serving; the slot shows busy with the
    // client address meanwhile, but its start time is left unchanged.
    if (worker_ops.failed(connection)) {
        {
            std::lock_guard guard(threadlistlock);
            slots[slot].state = SLOT_BUSY;
            slots[slot].client_ip = worker_ops.client_ip ? worker_ops.client_ip(connection) : "";
        }
        worker_ops.close(connection);
    } else {
        {
            std::lock_guard guard(threadlistlock);
            slots[slot].state = SLOT_BUSY;
            slots[slot].started = time(nullptr);
            if (worker_ops.client_ip) slots[slot].client_ip = worker_ops.client_ip(connection);
        }
        // Each call serves one request; the loop ends once serve reports that the next request is
        // not to be read at once.
        while (worker_ops.serve(connection)) {
        }
    }
    thread_set_clientid(0);
}

time_t (*timers_clock)() = [] { return time(nullptr); };

// Walks past every entry due at or before the new one, so equal times keep adding order: with
// entries due 10, 12, 12, a new 12 goes after both 12s.
void timer_insert(TIMERS& timers, TIMERS_LIST entry) {
    auto at = timers.entries.begin();
    while (at != timers.entries.end() && at->due <= entry.due) ++at;
    timers.entries.insert(at, std::move(entry));
}

}  // namespace

void threads_set_worker(const WorkerOps& ops) {
    worker_ops = ops;
}

// Slot 0 goes to the calling thread, marked starting so first_free_slot never hands it out;
// thread_find asserts unless the caller has a slot.
void threads_init() {
    std::lock_guard guard(threadlistlock);
    for (int i = 0; i < MAX_THREAD_SLOTS; ++i) {
        slots[i].state = SLOT_FREE;
        slots[i].handoff = nullptr;
        slots[i].tid = {};
    }
    slots[0].tid = pthread_self();
    slots[0].state = SLOT_STARTING;
    slots[0].slot_clientid = 0;
    current_slot = 0;
}

int thread_find() {
    FRELLA_ASSERT(current_slot >= 0, "src/main", "thread_find");
    return current_slot;
}

uint32_t thread_get_clientid() {
    return current_clientid;
}

void thread_set_clientid(uint32_t id) {
    current_clientid = id;
    if (current_slot < 0) return;
    std::lock_guard guard(threadlistlock);
    slots[current_slot].slot_clientid = id;
}

int thread_create(void (*start)(CONNECTION_T*), CONNECTION_T* connection) {
    std::lock_guard guard(threadlistlock);
    // Zero or less turns off worker threads only; thread_create_internal has no such check.
    if (MAXTHREADS <= 0) return -1;
    int slot = first_free_slot();
    if (slot < 0) return -1;
    auto* arg = new ThreadStart{slot, start, nullptr, connection};
    // Marked before the thread starts so no other creator takes the same slot; set free again if
    // starting fails.
    slots[slot].state = SLOT_STARTING;
    if (!start_thread(arg, max_opt_stack, "thread_create", false)) {
        slots[slot].state = SLOT_FREE;
        delete arg;
        return -1;
    }
    // Still under the lock, so the slot is filled before anyone else reads it; the thread itself
    // receives the connection through ThreadStart.
    ThreadSlot& s = slots[slot];
    s.requests = 0;
    slot_clear_strings(s);
    s.handoff = connection;
    return slot;
}

int thread_create_internal(void (*start)(void*), void* arg) {
    std::lock_guard guard(threadlistlock);
    int slot = first_free_slot();
    if (slot < 0) {
        // Service threads share the slot table with workers, so a full table stops them too.
        putlog(LOG_ERRORS | LOG_NETWORK, timers_texts::kIncreaseMaxThreads, MAXTHREADS);
        return -1;
    }
    slots[slot].state = SLOT_STARTING;
    auto* start_arg = new ThreadStart{slot, nullptr, start, arg};
    if (!start_thread(start_arg, SERVICE_STACK_SIZE, "thread_create_internal", true)) {
        slots[slot].state = SLOT_FREE;
        delete start_arg;
        return -1;
    }
    return slot;
}

// Prefers a parked idle worker: its slot gets the connection, is marked starting and is woken; a
// new thread starts only when none is idle.
int process_new(CONNECTION_T* connection) {
    {
        std::lock_guard guard(threadlistlock);
        for (int i = 0; i < used_slots(); ++i) {
            ThreadSlot& slot = slots[i];
            if (slot.state != SLOT_IDLE) continue;
            worker_ops.set_slot(connection, i);
            slot.handoff = connection;
            slot.state = SLOT_STARTING;
            // The waiter rechecks handoff in its predicate once it reacquires the lock, so
            // notifying while holding it is enough.
            slot.wakeup.notify_one();
            return i;
        }
    }
    return thread_create(process_entry, connection);
}

int add_new_connection(CONNECTION_T* connection) {
    uint32_t id = worker_ops.clientid(connection);
    thread_set_clientid(id);
    int result = process_new(connection);
    if (worker_ops.handled) worker_ops.handled(id);
    // When no thread took it, the connection is closed here; the caller must not use it after a
    // negative result.
    if (result < 0) worker_ops.close(connection);
    thread_set_clientid(0);
    return result;
}

// Serves a connection, then parks idle for up to THREAD_TIMEOUT seconds waiting for process_new to
// hand it another, and returns, ending the thread, when none comes.
void process_entry(CONNECTION_T* connection) {
    int slot = thread_find();
    ThreadSlot& self = slots[slot];
    while (connection) {
        worker_ops.set_slot(connection, slot);
        serve_connection(connection, slot);
        connection = nullptr;

        std::unique_lock lock(threadlistlock);
        slot_clear_strings(self);
        self.state = SLOT_IDLE;
        self.handoff = nullptr;
        self.requests = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(THREAD_TIMEOUT);
        // The predicate covers spurious wakeups and returns early as soon as process_new sets
        // handoff.
        self.wakeup.wait_until(lock, deadline, [&] { return self.handoff != nullptr; });
        if (self.handoff) {
            connection = self.handoff;
            self.handoff = nullptr;
            self.state = SLOT_BUSY;
            continue;
        }
        // Timed out idle: the slot is free again once the usage is counted.
        lock.unlock();
        // Counted without threadlistlock so other threads are not held up; the slot stays idle
        // meanwhile, which is why handoff is checked again afterwards.
        rusage_update();
        lock.lock();
        if (self.handoff) {  // handed a connection while counting: serve it after all
            connection = self.handoff;
            self.handoff = nullptr;
            self.state = SLOT_BUSY;
            continue;
        }
        // Only now may thread_create give the slot to a new thread; the loop then ends.
        self.state = SLOT_FREE;
    }
}

// Does nothing outside slot threads; started is reset so the current request is timed from here.
void thread_set_request(int requests, const std::string& url, const std::string& method) {
    if (current_slot < 0) return;
    std::lock_guard guard(threadlistlock);
    ThreadSlot& slot = slots[current_slot];
    slot.requests = requests;
    slot.url = url;
    slot.method = method;
    slot.started = time(nullptr);
}

// Counts every state other than free, busy and idle as starting.
void thread_report(ThreadReport& report) {
    report = {};
    std::lock_guard guard(threadlistlock);
    for (int i = 0; i < used_slots(); ++i) {
        switch (slots[i].state) {
            case SLOT_FREE:
                ++report.free;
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
}

// Copies the strings under the lock so the caller keeps a consistent view; free slots are left
// out.
std::vector<ThreadSlotInfo> thread_slots_snapshot() {
    std::vector<ThreadSlotInfo> out;
    std::lock_guard guard(threadlistlock);
    for (int i = 0; i < used_slots(); ++i) {
        const ThreadSlot& s = slots[i];
        if (s.state == SLOT_FREE) continue;
        out.push_back({i, s.state, s.slot_clientid, s.requests, s.client_ip, s.url, s.method});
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
    // Microseconds carry into seconds: 700000 held plus 500000 new gives 1200000, adding 1 second
    // and leaving 200000.
    t.utime_usec += usage.ru_utime.tv_usec;
    t.utime_sec += usage.ru_utime.tv_sec + t.utime_usec / 1000000;
    t.utime_usec %= 1000000;
    t.stime_usec += usage.ru_stime.tv_usec;
    t.stime_sec += usage.ru_stime.tv_sec + t.stime_usec / 1000000;
    t.stime_usec %= 1000000;
    t.minflt += usage.ru_minflt;
    t.majflt += usage.ru_majflt;
}

TIMERS& global_timers() {
    static TIMERS timers;
    return timers;
}

void timers_set_clock(time_t (*clock)()) {
    timers_clock = clock;
}

// The first call comes period seconds from now, not at once; ids count up from 0 for each TIMERS.
int timers_add(TIMERS& timers, int period, bool repeat, std::function<void()> callback) {
    std::lock_guard guard(timers.mutex);
    TIMERS_LIST entry;
    entry.timer_id = timers.next_id++;
    entry.period = period;
    entry.due = timers_clock() + period;
    entry.repeat = repeat;
    entry.callback = std::move(callback);
    int id = entry.timer_id;
    timer_insert(timers, std::move(entry));
    putlog(LOG_DEBUG, timers_texts::kAddedTimer, id);
    return id;
}

void timers_check(TIMERS& timers, time_t now) {
    std::lock_guard guard(timers.mutex);
    // 0 stands for the current clock, so time 0 itself cannot be asked for.
    if (now == 0) now = timers_clock();
    while (!timers.entries.empty() && timers.entries.front().due <= now) {
        // Popped before the callback runs, so one pass never fires the same entry twice; a
        // one-shot timer is gone after this.
        TIMERS_LIST entry = std::move(timers.entries.front());
        timers.entries.pop_front();
        if (entry.callback) entry.callback();
        if (!entry.repeat) continue;
        // A callback that outran its period fires again a second after it returned, not in a
        // burst of catch-up calls.
        time_t after = std::max(now, timers_clock());
        entry.due += entry.period;
        // Example: period 5, due 100, checked at 100, callback returns at 112; due becomes 105,
        // not after 112, so it moves to 113.
        if (entry.due <= after) entry.due = after + 1;
        timer_insert(timers, std::move(entry));
    }
}

void timer_thread(void*) {
    for (;;) {
        sleep(1);
        timers_check(global_timers());
    }
}

// --- Signals -----------------------------------------------------------------------------------

namespace {

std::atomic<bool> shutting_down{false};
/// The PID file path as plain bytes, for the fatal-signal handler (no allocation there).
char pidfile_path[4096];

// Uses only write and strlen, usable inside a signal handler; falls back to standard error when
// the log is not open.
void fatal_write(const char* text) {
    int fd = log_fd();
    if (fd < 0) fd = STDERR_FILENO;
    ssize_t ignored = write(fd, text, strlen(text));
    ignored = write(fd, "\n", 1);
    (void)ignored;
}

/// Fatal signals arrive on the thread that faulted; only async-signal-safe work is done here.
[[maybe_unused]] void fatal_handler(int sig) {
    void* frames[20];
    int n = backtrace(frames, 20);
    int fd = log_fd() >= 0 ? log_fd() : STDERR_FILENO;
    backtrace_symbols_fd(frames, n, fd);
    fatal_write(sig == SIGABRT ? timers_texts::kIot : timers_texts::kSegv);
    // Removes the PID file from the copied path, since the std::string is not touched here.
    if (pidfile_path[0]) unlink(pidfile_path);
    _exit(1);
}

// The same set is blocked in signal_setup and waited for in signal_thread.
sigset_t handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGHUP, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
    return set;
}

void signal_thread(void*) {
    sigset_t set = handled_signals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        switch (sig) {
            case SIGHUP:
                signal_hup();
                break;
            case SIGTERM:
                putlog(LOG_ADVICE, timers_texts::kTerm);
                // process_shutdown is declared noreturn, so this case ends here.
                process_shutdown(0);
            case SIGUSR1:
                signal_usr1();
                break;
            case SIGUSR2:
                signal_usr2();
                break;
            default:
                break;
        }
    }
}

void run_step(const std::function<void()>& step) {
    if (step) step();
}

}  // namespace

ShutdownSteps& shutdown_steps() {
    static ShutdownSteps steps;
    return steps;
}

void signal_setup() {
    sigset_t set = handled_signals();
    // Blocked before the signal thread starts so it inherits the mask; sigwait receives only
    // blocked signals.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writes to a vanished peer report EPIPE to the writer; the signal itself carries nothing.
    signal(SIGPIPE, SIG_IGN);
#if !defined(__SANITIZE_ADDRESS__)
    // Not installed under AddressSanitizer, which keeps its own fault reports.
    struct sigaction action {};
    action.sa_handler = fatal_handler;
    sigemptyset(&action.sa_mask);
    // The default action is restored on entry, so a second fault inside the handler ends the
    // process instead of re-entering it.
    action.sa_flags = SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) sigaction(sig, &action, nullptr);
#endif
    // Copied now for the fatal handler; paths longer than 4095 bytes are cut.
    snprintf(pidfile_path, sizeof pidfile_path, "%s", pidfile.c_str());
    thread_create_internal(signal_thread, nullptr);
}

// Runs the same first three steps as shut-down, then empty_pools, and returns without exiting.
void signal_hup() {
    putlog(LOG_ADVICE, timers_texts::kHup);
    ShutdownSteps& steps = shutdown_steps();
    run_step(steps.close_listeners);
    run_step(steps.cache_exit);
    run_step(steps.cprofiles_dump);
    putlog(LOG_ERRORS | LOG_NETWORK, timers_texts::kFdFailure);
    run_step(steps.empty_pools);
}

void signal_usr1() {
    putlog(LOG_ADVICE, timers_texts::kUsr1);
    logrotate();
    run_step(shutdown_steps().rotate_extra);
}

void signal_usr2() {
    putlog(LOG_ADVICE, timers_texts::kUsr2);
}

void process_shutdown(int status) {
    // exchange returns the old value, so only the first caller goes on; later callers from any
    // thread park in pause forever.
    if (shutting_down.exchange(true)) {
        // Another thread is already shutting down; it ends the process.
        for (;;) pause();
    }
    if (status != 0) putlog(LOG_ADVICE, timers_texts::kTermination);
    ShutdownSteps& steps = shutdown_steps();
    run_step(steps.close_listeners);
    run_step(steps.cache_exit);
    run_step(steps.cprofiles_dump);
    // The PID file goes after the steps and before the log closes.
    pid_remove();
    log_close();
    fflush(stdout);
    fflush(stderr);
    // Worker threads may still run: leave without static destructors pulling state from under them.
    _exit(status);
}
