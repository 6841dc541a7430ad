// The performance log: one comma-separated record of 63 columns every 2 seconds, with the
// counters other modules report while they work, the change of each since the previous record,
// and what the kernel says about the host and the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "runtime/compat.h"

/// Seconds between two records.
inline constexpr int PERFORMANCE_LOG_WRITE_INVL = 2;

/// The first line of the file, naming the columns.
extern const char* const performance_legend;

/// The thread-slot counts of a record (free, busy, idle, starting, prefetching).
struct ThreadCounts {
    int unused = 0, client = 0, waiting = 0, special = 0, prefetch = 0;
};

class PerformanceLog {
public:
    /// Counters are reported by any thread without a lock: each is one atomic value.
    struct Counter {
        std::atomic<uint64_t> value{0};
        uint64_t get() const { return value.load(std::memory_order_relaxed); }
        void add(uint64_t n) { value.fetch_add(n, std::memory_order_relaxed); }
        void set(uint64_t n) { value.store(n, std::memory_order_relaxed); }
        /// Keeps the larger of the stored and the reported value.
        void keep_larger(uint64_t n);
    };

    PerformanceLog();

    Counter connections_handled;  ///< keep the larger
    Counter connections_closed;
    Counter requests_completed;
    Counter clients_in_pool;  ///< set
    Counter threading_error;
    Counter new_connection;
    Counter connection_fail;
    Counter connection_pool_hit;
    Counter connection_pool_size;  ///< set
    Counter bytes_in;
    Counter bytes_out;
    Counter cache_mmaps_created;
    Counter cache_mmaps_deleted;
    Counter dns_hit;
    Counter dns_miss;
    Counter dns_fail;

    /// Where the thread counts come from (the thread table; tests set their own).
    ThreadCounts (*thread_counts)() = nullptr;

    /// Composes one record (with its leading line feed) and advances the previous values.
    std::string build();
    /// Composes a record and appends it to the file; a file that cannot be opened is logged
    /// once until it opens again.
    void write();
    /// Renames the file with a time stamp and closes it; the next record starts a new file.
    void rotate();
    /// The file; empty: records are composed and dropped, and nothing is logged.
    void set_path(std::string path);

private:
    struct Previous {
        uint64_t columns[21] = {};  ///< columns 3 to 23 as printed
        ThreadCounts threads;
        double user = 0, system = 0, total = 0;
    };
    bool read_load_average();
    void sample_cpu();

    int64_t start_seconds_ = 0;
    float load_[3] = {0, 0, 0};
    unsigned running_ = 0, waiting_ = 0;
    double user_ = 0, system_ = 0, total_ = 0;
    Previous previous_;

    std::mutex file_lock_;  ///< the path, the descriptor and the file
    std::string path_;
    UniqueFd fd_;
    std::atomic<bool> open_{false};
    bool open_failure_logged_ = false;
};

/// The process's performance log.
PerformanceLog& performance_log();
/// The performance thread: a record every PERFORMANCE_LOG_WRITE_INVL seconds, for ever.
void performance_check(void* unused);
/// USR1: rotates the performance log.
void performance_log_rotate();
