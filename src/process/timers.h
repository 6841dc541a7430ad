// The timer list and the one-second thread that runs what is due.
#pragma once

#include <ctime>
#include <functional>
#include <list>
#include <mutex>

/// One registered callback. Callbacks run on the timer thread with the list's mutex held, so a
/// callback must not add a timer.
struct Timer {
    int timer_id = 0;
    int period = 0;
    time_t due = 0;
    bool repeat = false;
    std::function<void()> callback;
};
struct TimerList {
    std::mutex mutex;
    int next_id = 0;
    std::list<Timer> entries;  ///< sorted by due time, equal times in order of adding
};
TimerList& global_timers();
int timers_add(TimerList& timers, int period, bool repeat, std::function<void()> callback);
/// Runs every timer due at `now` (the current time when 0).
void timers_check(TimerList& timers, time_t now = 0);
[[noreturn]] void timer_thread(void*);
/// Replaces the clock the timers read (tests drive time by hand).
void timers_set_clock(time_t (*clock)());
