// The performance log.
#include "stats/performance_log.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "logging/log.h"
#include "process/descriptors.h"
#include "runtime/options.h"
#include "stats/stats_texts.h"
#include "stats/system_figures.h"

// The column names in record order, comma separated and ending with a line feed. write() puts this
// only into a file that is empty when opened.
const char* const performance_legend =
    "Time Stamp (YYYYMMDDhhmmss) , Elapsed Time , Client Connections Handled , Client "
    "Connections Closed , Client Transactions Handled , Client Connections in Pool , Spare "
    "Client Threads , Client Threads in Use , Client Threads in Waiting , Threads Starting up , "
    "Threads Reserved for Prefetching , Threading Errors , Outbound Connections created , "
    "Outbound Connections Failed , Outbound Connection Pool Reused , Outbound Connections in "
    "Pool , Bytes in (KBytes) , Bytes Out (KBytes) , Caching Objects Created in Memory , "
    "Caching Objects Removed from Memory , DNS Queries Reused , New DNS Queries , DNS Query "
    "failures , Total System Memory (KBytes) , Free System Memory (KBytes) , Filtrella Virtual "
    "Memory (KBytes) , Filtrella Resident Memory (KBytes) , Filtrella Shared Memory (KBytes) , "
    "Filtrella Code Memory (KBytes) , Filtrella Data Memory (KBytes) , Filtrella Library Memory "
    "(KBytes) , Connections Handled Delta , Connections Closed Delta , Transactions Handled "
    "Delta , Client Pool Delta , Spare Threads Delta , Active Threads Delta , Threads Waiting "
    "Delta , Threads Starting up Delta , Threads Prefetching Delta , Threading Errors Delta , "
    "Outbound Connections created Delta , Outbound Connections Failed Delta , Outbound "
    "Connection Pool Reused Delta , Outbound Connections in Pool Delta , Bytes in (KBytes) Delta "
    ", Bytes Out (KBytes) Delta , Caching Objects Created in Memory Delta , Caching Objects "
    "Removed from Memory Delta , DNS Queries Reused Delta , New DNS Queries Delta , DNS Query "
    "failures Delta, load avg.(1 min), load avg.(5 min), load avg.(15 min), Running Processes, "
    "Waiting Processes, User Time, System Time, Total (user + system) Time , User Time Delta , "
    "System Time Delta , Total Time Delta\n";

namespace {

/// A record never holds more than this many characters (its leading line feed included).
constexpr size_t kRecordMax = 1022;

// Whole seconds since the epoch; the microseconds are dropped.
int64_t seconds_now() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv.tv_sec;
}

// Available or total memory in KiB from sysconf's page count and the page size. A result of -1 or
// 0 (unsupported or unknown) gives 0. For example, 2,000,000 pages × 4096 / 1024 = 8,000,000.
uint64_t memory_kib(int pages_name) {
    const long pages = sysconf(pages_name);
    return pages > 0 ? static_cast<uint64_t>(pages) * page_size() / 1024 : 0;
}

// The format attribute lets the compiler check each call's arguments against its format string.
void append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append(std::string& out, const char* format, ...) {
    char piece[64];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(piece, sizeof piece, format, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not the length it wrote. The min therefore caps
    // longer output at the 63 characters the buffer really holds. An error (negative n) appends
    // nothing.
    if (n > 0) out.append(piece, std::min<size_t>(static_cast<size_t>(n), sizeof piece - 1));
}

int64_t delta(uint64_t now, uint64_t before) {
    // The unsigned difference read as signed. A set value that fell shows as negative: now 3 and
    // before 5 wrap to 2^64-2, which prints -2.
    return static_cast<int64_t>(now - before);
}

}  // namespace

void PerformanceLog::Counter::keep_larger(uint64_t n) {
    uint64_t old = value.load(std::memory_order_relaxed);
    // compare_exchange_weak reloads old when it fails, including spuriously. The loop ends once
    // the stored value is at least n or n has been stored, so this call never lowers the counter.
    while (n > old && !value.compare_exchange_weak(old, n, std::memory_order_relaxed)) {
    }
}

// start_seconds_ is the base of the elapsed-time column.
PerformanceLog::PerformanceLog() : start_seconds_(seconds_now()) {}

bool PerformanceLog::read_load_average() {
    // The first line of /proc/loadavg holds three load averages, then two numbers around a slash.
    // These go to running_ and waiting_. "e" opens the file close-on-exec.
    UniqueFile file(fopen("/proc/loadavg", "re"));
    if (!file) return false;
    char line[256];
    if (!fgets(line, sizeof line, file.get())) return false;
    // Members the line does not supply keep what they were.
    sscanf(line, "%f %f %f %u/%u", &load_[0], &load_[1], &load_[2], &running_, &waiting_);
    return true;
}

void PerformanceLog::sample_cpu() {
    rusage usage{};
    // If getrusage fails, the previous CPU values stay, so that record's CPU deltas are 0.
    if (getrusage(RUSAGE_SELF, &usage) != 0) return;
    // 12 s and 500000 µs give 12.5.
    user_ = static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6;
    system_ = static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6;
    total_ = user_ + system_;
}

// Every delta is measured against previous_, which is overwritten only at the end. The first
// record's deltas therefore equal the full values, since previous_ starts at zero. The next build
// must follow the record that used these values.
std::string PerformanceLog::build() {
    Statm statm;
    // If memory usage cannot be read, the six memory columns print 0 rather than stale numbers.
    if (!read_memory_usage(statm)) statm = Statm{};
    const int64_t now = seconds_now();
    char stamp[32];
    time_t t = static_cast<time_t>(now);
    tm local{};
    localtime_r(&t, &local);
    // Fourteen digits in local time: year, month, day, hour, minute, second.
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    const ThreadCounts threads = thread_counts ? thread_counts() : ThreadCounts{};
    // The result is ignored. When the file cannot be read, the previous load and process figures
    // are printed again.
    read_load_average();
    const double user_before = previous_.user, system_before = previous_.system,
                 total_before = previous_.total;
    sample_cpu();

    // Slots 4 to 8 are zeros standing in the array's place for columns 7 to 11. For example,
    // column 12 (threading_error) is columns[9].
    const uint64_t columns[21] = {connections_handled.get(),
                                  connections_closed.get(),
                                  requests_completed.get(),
                                  clients_in_pool.get(),
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  threading_error.get(),
                                  new_connection.get(),
                                  connection_fail.get(),
                                  connection_pool_hit.get(),
                                  connection_pool_size.get(),
                                  bytes_in.get() / 1024,
                                  bytes_out.get() / 1024,
                                  cache_mmaps_created.get(),
                                  cache_mmaps_deleted.get(),
                                  dns_hit.get(),
                                  dns_miss.get(),
                                  dns_fail.get()};
    // columns[i] is column i + 3; 7 to 11 are the thread counts, printed from `threads`.

    std::string out = "\n";
    append(out, "%s,", stamp);
    // Column 2, seconds since construction. It prints 0 while no file is open, for example with an
    // empty path or after a write error. open_ is atomic because build runs outside file_lock_.
    append(out, "%" PRIu64 ",", open_.load() ? static_cast<uint64_t>(now - start_seconds_) : 0);
    for (int c = 3; c <= 6; ++c) append(out, "%" PRIu64 ",", columns[c - 3]);
    append(out, "%d,%d,%d,%d,%d,", threads.unused, threads.client, threads.waiting, threads.special,
           threads.prefetch);
    // Columns 12 to 23: outbound connections, pool, bytes (KiB), cache mappings and DNS.
    for (int c = 12; c <= 23; ++c) append(out, "%" PRIu64 ",", columns[c - 3]);
    // Columns 24 and 25 are system memory; columns 26 to 31 are the process figures from
    // read_memory_usage.
    append(out, "%" PRIu64 ",", memory_kib(_SC_PHYS_PAGES));
    append(out, "%" PRIu64 ",", memory_kib(_SC_AVPHYS_PAGES));
    for (uint64_t v : {statm.size, statm.resident, statm.shared, statm.text, statm.data, statm.lib})
        append(out, "%" PRIu64 ",", v);
    // Columns 32 to 35 are deltas of columns 3 to 6. Columns 36 to 40 are the thread deltas as
    // plain int differences.
    for (int c = 3; c <= 6; ++c)
        append(out, "%" PRId64 ",", delta(columns[c - 3], previous_.columns[c - 3]));
    append(out, "%d,%d,%d,%d,%d,", threads.unused - previous_.threads.unused,
           threads.client - previous_.threads.client, threads.waiting - previous_.threads.waiting,
           threads.special - previous_.threads.special,
           threads.prefetch - previous_.threads.prefetch);
    // Columns 41 to 52 are deltas of columns 12 to 23. Then come load averages and processes (53
    // to 57), then cumulative CPU seconds and their deltas (58 to 63).
    for (int c = 12; c <= 23; ++c)
        append(out, "%" PRId64 ",", delta(columns[c - 3], previous_.columns[c - 3]));
    append(out, "%.2f,%.2f,%.2f,", static_cast<double>(load_[0]), static_cast<double>(load_[1]),
           static_cast<double>(load_[2]));
    append(out, "%u,%u,", running_, waiting_);
    append(out, "%.6f,%.6f,%.6f,", user_, system_, total_);
    // This is the last column and has no trailing comma. The line is ended by the next record's
    // leading line feed.
    append(out, "%.6f,%.6f,%.6f", user_ - user_before, system_ - system_before,
           total_ - total_before);
    // Caps the record at 1022 characters with its leading line feed. A longer record loses its
    // last columns.
    if (out.size() > kRecordMax) out.resize(kRecordMax);

    // previous_ advances only after the record is composed, so each delta spans one call of build.
    std::copy(std::begin(columns), std::end(columns), previous_.columns);
    previous_.threads = threads;
    previous_.user = user_;
    previous_.system = system_;
    previous_.total = total_;
    return out;
}

// Closes any open descriptor under the lock; the next write opens the new path. Clearing
// open_failure_logged_ lets a failure on the new path be logged once.
void PerformanceLog::set_path(std::string path) {
    std::lock_guard guard(file_lock_);
    path_ = std::move(path);
    fd_.reset();
    open_ = false;
    open_failure_logged_ = false;
}

void PerformanceLog::write() {
    // Composed before the lock is taken, so reading the proc files does not hold it up. Records
    // are composed even with an empty path, which keeps each delta to a single interval when a
    // path is set later.
    const std::string record = build();
    std::lock_guard guard(file_lock_);
    if (path_.empty()) return;
    if (!fd_) {
        // O_APPEND puts every record at the current end of the file. A newly created file gets
        // mode 0640.
        fd_ = s_open64(path_, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (!fd_) {
            // Once per outage: a missing directory would otherwise fill the log every 2 s.
            if (!open_failure_logged_) putlog(LOG_ERRORS, stats_texts::kFailedOpen, path_.c_str());
            open_failure_logged_ = true;
            return;
        }
        // A successful open re-arms the one-time open-failure message.
        open_failure_logged_ = false;
        open_ = true;
        const off_t end = lseek(fd_.get(), 0, SEEK_END);
        // Only an empty file gets the legend, so reopening an existing file goes on appending
        // without a second legend.
        if (end == 0) {
            const size_t n = strlen(performance_legend);
            if (::write(fd_.get(), performance_legend, n) != static_cast<ssize_t>(n)) {
                putlog(LOG_ERRORS, stats_texts::kFailedWrite, path_.c_str());
                // Closing makes the next call reopen, and, if the file is still empty, try the
                // legend again.
                fd_.reset();
                open_ = false;
                return;
            }
        }
    }
    // A failed or short write is logged on every occurrence and closes the file; the next call
    // reopens it.
    if (::write(fd_.get(), record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
        putlog(LOG_ERRORS, stats_texts::kFailedWrite, path_.c_str());
        fd_.reset();
        open_ = false;
    }
}

void PerformanceLog::rotate() {
    std::lock_guard guard(file_lock_);
    if (path_.empty()) return;
    // The path is renamed first. The still-open descriptor then refers to the renamed file, so
    // fdatasync flushes that file before it is closed. The next write creates a fresh file and
    // writes the legend.
    time_stamped_rename(path_);
    if (fd_) {
        fdatasync(fd_.get());
        fd_.reset();
        open_ = false;
    }
}

PerformanceLog& performance_log() {
    // Built on the first call, with thread-safe initialisation. Its start time, and so the elapsed
    // column, counts from that call.
    static PerformanceLog log;
    return log;
}

// Never returns, and its argument is unused. It sleeps after each write, so records come 2 s plus
// the time of one write apart.
void performance_check(void*) {
    for (;;) {
        performance_log().write();
        std::this_thread::sleep_for(std::chrono::seconds(PERFORMANCE_LOG_WRITE_INVL));
    }
}

void performance_log_rotate() {
    performance_log().rotate();
}
