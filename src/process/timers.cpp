// The timer list and its one-second thread.
#include "process/timers.h"

#include <unistd.h>

#include <algorithm>

#include "logging/log.h"
#include "process/threads_texts.h"

namespace {

// Reads wall-clock seconds until timers_set_clock swaps in another clock.
time_t (*timers_clock)() = [] { return time(nullptr); };

// Walks past every entry due at or before the new one, so the list stays sorted and equal times
// keep their order of adding: due 10 into 5,10,12 lands before 12.
void timer_insert(TimerList& timers, Timer entry) {
    auto at = timers.entries.begin();
    while (at != timers.entries.end() && at->due <= entry.due) ++at;
    timers.entries.insert(at, std::move(entry));
}

}  // namespace

TimerList& global_timers() {
    static TimerList timers;
    return timers;
}

void timers_set_clock(time_t (*clock)()) {
    timers_clock = clock;
}

int timers_add(TimerList& timers, int period, bool repeat, std::function<void()> callback) {
    std::lock_guard guard(timers.mutex);
    Timer entry;
    entry.timer_id = timers.next_id++;
    entry.period = period;
    // The first run comes one whole period after adding, never at once.
    entry.due = timers_clock() + period;
    entry.repeat = repeat;
    entry.callback = std::move(callback);
    int id = entry.timer_id;
    timer_insert(timers, std::move(entry));
    putlog(LOG_DEBUG, timers_texts::kAddedTimer, id);
    return id;
}

void timers_check(TimerList& timers, time_t now) {
    std::lock_guard guard(timers.mutex);
    if (now == 0) now = timers_clock();
    while (!timers.entries.empty() && timers.entries.front().due <= now) {
        // Taken off the list before its callback runs, so a repeating timer comes back only at a
        // due time later than now and never fires twice in one call.
        Timer entry = std::move(timers.entries.front());
        timers.entries.pop_front();
        if (entry.callback) entry.callback();
        if (!entry.repeat) continue;
        // A callback that outran its period fires again a second after it returned, not in a
        // burst of catch-up calls.
        time_t after = std::max(now, timers_clock());
        // With period 5, due 100, now 100 and a callback returning at 108, 105 is not after 108,
        // so the next due time is 109.
        entry.due += entry.period;
        if (entry.due <= after) entry.due = after + 1;
        timer_insert(timers, std::move(entry));
    }
}

void timer_thread(void*) {
    for (;;) {
        // Timers are checked about once a second, so one can run up to a second after it falls
        // due.
        sleep(1);
        timers_check(global_timers());
    }
}
