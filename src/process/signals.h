// Signal handling: one thread waits for the handled signals and runs, in ordinary thread
// context, the steps that the composition root registered for each.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

/// When a registered step runs. HUP runs Reload, Save, Release; shut-down (TERM and the
/// assertion path) runs Stop, Save, Exit; USR1 runs Rotate.
enum class SignalStep {
    Save = 0,     ///< TERM and HUP, and the assertion path: write state (journals)
    Release = 1,  ///< HUP, after Save: give back resources (the pools)
    Rotate = 2,   ///< USR1, after the event and access logs rotated
    Exit = 3,     ///< shut-down only, after Save (the PID file)
    Stop = 4,     ///< shut-down only, before Save: take no more connections (the listeners)
    Reload = 5,   ///< HUP, first: read the configuration again and reopen the listeners
};
/// Adds a step; steps of one moment run in the order they were added. Start-up only.
void signal_step_add(SignalStep when, std::function<void()> step);

/// Blocks every signal in the calling thread (so threads it starts inherit the mask) and
/// starts the signal thread that handles them with sigwait.
void signal_setup();
/// The Save and Exit steps, then exit(status) without static destructors.
[[noreturn]] void process_shutdown(int status);
/// The actions of each handled signal, run by the signal thread (exposed for tests).
void signal_hup();
void signal_usr1();
void signal_usr2();
/// The assertion path's report (runtime/assert.h): logs "System Unstable: Please Restart" and
/// where the assertion failed, then runs the Save and Exit steps before the process aborts.
void signal_assert_report(const std::string& source, int line, const char* function,
                          int64_t alloc_size);
/// Writes the event-log line of a fatal signal (SIGABRT: "Received Signal for IOT trap " at the
/// errors level; SIGSEGV: "Received Signal for Segmentation violation") to fd and, when it is not
/// -1, to terminal. Async-signal-safe: the fatal-signal handler calls it.
void fatal_signal_report(int sig, int fd, int terminal);
