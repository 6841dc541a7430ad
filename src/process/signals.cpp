// Signal handling: one thread waits for the handled signals; TERM, HUP and USR1 run the steps
// that the composition root registered; fatal signals leave a backtrace.
#include "process/signals.h"

#include <execinfo.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "logging/log.h"
#include "process/threads.h"
#include "process/threads_texts.h"
#include "runtime/assert_texts.h"
#include "runtime/options.h"

namespace {

std::atomic<bool> shutting_down{false};
/// The PID file path as plain bytes, for the fatal-signal handler (no allocation there).
char pidfile_path[4096];

/// Fatal signals arrive on the thread that faulted; only async-signal-safe work is done here.
[[maybe_unused]] void fatal_handler(int sig) {
    void* frames[20];
    int n = backtrace(frames, 20);
    int fd = log_fd() >= 0 ? log_fd() : STDERR_FILENO;
    backtrace_symbols_fd(frames, n, fd);
    fatal_signal_report(sig, fd, options().daemonize ? -1 : STDOUT_FILENO);
    if (pidfile_path[0]) unlink(pidfile_path);
    _exit(1);
}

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

/// The registered steps, by the signal moment that runs them. Filled at start-up, before the
/// signal thread can run them.
std::vector<std::function<void()>> step_lists[6];

void run_steps(SignalStep when) {
    for (const auto& step : step_lists[static_cast<int>(when)]) step();
}

}  // namespace

void signal_step_add(SignalStep when, std::function<void()> step) {
    step_lists[static_cast<int>(when)].push_back(std::move(step));
}

void signal_setup() {
    sigset_t set = handled_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writes to a vanished peer report EPIPE to the writer; the signal itself carries nothing.
    signal(SIGPIPE, SIG_IGN);
#if !defined(__SANITIZE_ADDRESS__)
    struct sigaction action {};
    action.sa_handler = fatal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    // Other fatal signals keep their default action (a core dump).
    for (int sig : {SIGSEGV, SIGABRT}) sigaction(sig, &action, nullptr);
#endif
    // Only a daemon writes the PID file, so only a daemon removes it.
    if (options().daemonize)
        snprintf(pidfile_path, sizeof pidfile_path, "%s", options().pidfile.c_str());
    thread_create_internal(signal_thread, nullptr);
}

void signal_hup() {
    putlog(LOG_ADVICE, timers_texts::kHup);
    run_steps(SignalStep::Reload);
    run_steps(SignalStep::Save);
    putlog(LOG_ERRORS | LOG_NETWORK, timers_texts::kFdFailure);
    run_steps(SignalStep::Release);
}

void signal_usr1() {
    putlog(LOG_ADVICE, timers_texts::kUsr1);
    logrotate();
    run_steps(SignalStep::Rotate);
}

void signal_usr2() {
    putlog(LOG_ADVICE, timers_texts::kUsr2);
}

void process_shutdown(int status) {
    if (shutting_down.exchange(true)) {
        // Another thread is already shutting down; it ends the process.
        for (;;) pause();
    }
    if (status != 0) putlog(LOG_ADVICE, timers_texts::kTermination);
    run_steps(SignalStep::Stop);
    run_steps(SignalStep::Save);
    run_steps(SignalStep::Exit);
    log_close();
    fflush(stdout);
    fflush(stderr);
    // Worker threads may still run: leave without static destructors pulling state from under them.
    _exit(status);
}

void signal_assert_report(const std::string& source, int line, const char* function,
                          int64_t alloc_size) {
    putlog(LOG_ADVICE, assert_texts::kUnstable);
    putlog(LOG_ADVICE, assert_texts::kAssertion, source.c_str(), line, function);
    if (alloc_size >= 0)
        putlog(LOG_ADVICE, assert_texts::kFailedAlloc, static_cast<long>(alloc_size));
    // Only the first failing thread saves state; the process aborts right after.
    if (shutting_down.exchange(true)) return;
    run_steps(SignalStep::Stop);
    run_steps(SignalStep::Save);
    run_steps(SignalStep::Exit);
    log_close();
}

void fatal_signal_report(int sig, int fd, int terminal) {
    const bool abort_signal = sig == SIGABRT;
    char line[256];
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    size_t n =
        log_format_signal_safe(line, sizeof line, abort_signal ? LOG_ERRORS : LOG_ADVICE,
                               abort_signal ? timers_texts::kIot : timers_texts::kSegv, now.tv_sec);
    for (int out : {fd, terminal}) {
        if (out < 0) continue;
        [[maybe_unused]] ssize_t written = write(out, line, n);
    }
}
