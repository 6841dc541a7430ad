// The thread table: worker threads that serve client connections, reused while idle, and the
// service threads.
#pragma once

#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/clientid.h"

/// Slot states.
enum : int { SLOT_FREE = 0, SLOT_BUSY = 1, SLOT_IDLE = 2, SLOT_STARTING = 3 };

/// What a worker thread serves. The request engine's client connection is one; the thread
/// table knows nothing else of it.
struct WorkerJob {
    virtual ~WorkerJob() = default;
    uint32_t clientid = 0;  ///< given by the accept loop, never 0
    int slot = -1;          ///< thread slot serving the job
};
using WorkerJobPtr = std::unique_ptr<WorkerJob>;

/// One entry of the thread table. Every field is guarded by `threadlistlock`.
struct ThreadSlot {
    pthread_t tid{};
    std::condition_variable wakeup;
    WorkerJobPtr handoff;  ///< job handed to the idle thread
    int state = SLOT_FREE;
    /// When the slot's worker began to wait on a peer (steady clock, nanoseconds); 0 while it
    /// is not waiting. Written by the worker alone, read by the queue's watcher.
    std::atomic<int64_t> waiting_since{0};
    /// Guards what the slot's own thread says about its request, below: written on every
    /// request, so not under the list lock every worker takes to go idle or be woken. Taken
    /// after the list lock, never before it.
    mutable std::mutex info_lock;
    uint32_t slot_clientid = 0;
    int requests = 0;
    std::string client_ip;
    std::string url;
    std::string method;
    time_t started = 0;
};

/// How a worker serves the jobs it is handed. The request engine installs its own at start-up;
/// tests install theirs.
struct WorkerOps {
    /// Serves one request; true when the next request on the job is to be read at once. It may
    /// take the job (leaving the pointer empty) to keep it elsewhere; a job still held when it
    /// returns false is closed.
    bool (*serve)(WorkerJobPtr& job) = nullptr;
    /// Closes the job (what destroying it does, with the engine's farewell).
    void (*close)(WorkerJobPtr job) = nullptr;
    /// True when the job's client is already known to be gone.
    bool (*failed)(const WorkerJob& job) = nullptr;
    /// Address text of the client, for the slot table.
    std::string (*client_ip)(const WorkerJob& job) = nullptr;
    /// Told the highest client id handed to a worker (the performance log counts them).
    void (*handled)(uint32_t clientid) = nullptr;
};
void threads_set_worker(const WorkerOps& ops);

extern std::mutex threadlistlock;

void threads_init();
int thread_find();
/// Sets the calling thread's client id (runtime/clientid.h) and records it in its slot.
void thread_set_clientid(uint32_t id);
int thread_create_internal(void (*start)(void*), void* arg);
/// Hands a job to an idle worker or a new one, or, while enough workers are busy, lets it wait
/// for the next to finish. The slot, 0 when it waits, or -1 when none could take it (the job
/// is then closed).
int add_new_connection(WorkerJobPtr job);
/// True when jobs are waiting for a worker: a worker then does not hold on to its connection.
bool threads_jobs_waiting();
/// Worker threads alive now, and the most alive at once since the last call.
struct WorkerCounts {
    int live = 0;
    int peak = 0;
};
WorkerCounts threads_worker_counts();

/// Marks the calling worker, for the scope's life, as waiting on a peer (a socket, a name
/// lookup) rather than using a core. Jobs stalled behind workers that all wait get threads of
/// their own; jobs stalled behind workers that merely share the cores do not, since more
/// threads would only lengthen every request's turn. Other threads are not counted.
class ThreadWaitScope {
public:
    ThreadWaitScope();
    ~ThreadWaitScope();
    ThreadWaitScope(const ThreadWaitScope&) = delete;
    ThreadWaitScope& operator=(const ThreadWaitScope&) = delete;

private:
    bool counted_;
};
/// poll(2) that counts the calling worker as waiting while it sleeps.
int thread_poll(pollfd* fds, nfds_t count, int timeout);
/// Sets the calling worker's slot fields describing the request being served.
void thread_set_request(int requests, const std::string& url, const std::string& method);

struct ThreadReport {
    int free = 0, busy = 0, idle = 0, starting = 0;
};
void thread_report(ThreadReport& report);
/// A copy of the used slots, for the web interface's connection page.
struct ThreadSlotInfo {
    int index;
    int state;
    uint32_t clientid;
    int requests;
    std::string client_ip, url, method;
    time_t started;  ///< when the current request began
};
std::vector<ThreadSlotInfo> thread_slots_snapshot();

/// Process resource totals, added to by every thread that ends.
struct ResourceTotals {
    std::mutex mutex;
    int64_t utime_sec = 0, utime_usec = 0, stime_sec = 0, stime_usec = 0;
    int64_t minflt = 0, majflt = 0;
};
ResourceTotals& resource_totals();
void rusage_update();
