// Worker and service threads, the timer list with its one-second thread, and signal handling.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

struct CONNECTION_T;

/// Slot states.
enum : int { SLOT_FREE = 0, SLOT_BUSY = 1, SLOT_IDLE = 2, SLOT_STARTING = 3 };

/// One entry of the thread table. Every field is guarded by `threadlistlock`.
struct ThreadSlot {
    pthread_t tid{};
    std::condition_variable wakeup;
    CONNECTION_T* handoff = nullptr;  ///< connection handed to the thread, or a service argument
    uint32_t slot_clientid = 0;
    int state = SLOT_FREE;
    int requests = 0;
    std::string client_ip;
    std::string url;
    std::string method;
    time_t started = 0;
};

/// How a worker serves the connections it is handed. The request engine installs its own at
/// start-up; tests install theirs.
struct WorkerOps {
    /// Serves one request; true when the next request on the connection is to be read at once.
    bool (*serve)(CONNECTION_T*) = nullptr;
    /// Closes the connection and frees its record.
    void (*close)(CONNECTION_T*) = nullptr;
    /// True when the client socket is already marked failed.
    bool (*failed)(const CONNECTION_T*) = nullptr;
    uint32_t (*clientid)(const CONNECTION_T*) = nullptr;
    void (*set_slot)(CONNECTION_T*, int) = nullptr;
    /// Address text of the client, for the slot table.
    std::string (*client_ip)(const CONNECTION_T*) = nullptr;
    /// Told the highest client id handed to a worker (the performance log counts them).
    void (*handled)(uint32_t clientid) = nullptr;
};
void threads_set_worker(const WorkerOps& ops);

extern std::mutex threadlistlock;

void threads_init();
int thread_find();
/// Client id of the connection the calling thread serves; 0 when none. Never takes a lock.
uint32_t thread_get_clientid();
void thread_set_clientid(uint32_t id);
int thread_create(void (*start)(CONNECTION_T*), CONNECTION_T* connection);
int thread_create_internal(void (*start)(void*), void* arg);
int process_new(CONNECTION_T* connection);
int add_new_connection(CONNECTION_T* connection);
void process_entry(CONNECTION_T* connection);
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

// Timers: callbacks run on the timer thread with the list's mutex held, so a callback must not
// add a timer.
struct TIMERS_LIST {
    int timer_id = 0;
    int period = 0;
    time_t due = 0;
    bool repeat = false;
    std::function<void()> callback;
};
struct TIMERS {
    std::mutex mutex;
    int next_id = 0;
    std::list<TIMERS_LIST> entries;  ///< sorted by due time, equal times in order of adding
};
TIMERS& global_timers();
int timers_add(TIMERS& timers, int period, bool repeat, std::function<void()> callback);
/// Runs every timer due at `now` (the current time when 0).
void timers_check(TIMERS& timers, time_t now = 0);
[[noreturn]] void timer_thread(void*);
/// Replaces the clock the timers read (tests drive time by hand).
void timers_set_clock(time_t (*clock)());

/// Blocks every signal in the calling thread (so threads it starts inherit the mask) and
/// starts the signal thread that handles them with sigwait.
void signal_setup();
/// Steps run by shut-down (TERM, the assertion path, fatal signals) and by SIGHUP, registered
/// in start-up order.
struct ShutdownSteps {
    std::function<void()> close_listeners;
    std::function<void()> cache_exit;
    std::function<void()> cprofiles_dump;
    std::function<void()> empty_pools;
    std::function<void()> rotate_extra;  ///< rotation of the performance log after SIGUSR1
};
ShutdownSteps& shutdown_steps();
/// The shut-down steps (listeners, cache, category profiles, PID file), then exit(status).
[[noreturn]] void process_shutdown(int status);
/// The actions of each handled signal, run by the signal thread (exposed for tests).
void signal_hup();
void signal_usr1();
void signal_usr2();
