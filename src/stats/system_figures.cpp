// Figures the kernel gives about the process and the host.
#include "stats/system_figures.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <memory>

#include "logging/log.h"
#include "runtime/compat.h"
#include "stats/stats_texts.h"

namespace {

// Joins whole seconds and microseconds into one fraction: 2 s and 500000 µs give 2.5.
double seconds(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

}  // namespace

uint64_t page_size() {
    // The static is set on the first call only (C++ makes that first set-up thread-safe), so the
    // system is asked for its page size once per process.
    static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return size;
}

bool read_memory_usage(Statm& statm, const char* path) {
    // The "e" in the mode opens the file close-on-exec on glibc, so child processes do not inherit
    // it.
    UniqueFile file(fopen(path, "re"));
    if (!file) {
        putlog(LOG_ERRORS, "%s", stats_texts::kStatmOpen);
        return false;
    }
    char line[1024];
    if (!fgets(line, sizeof line, file.get())) {
        putlog(LOG_ERRORS, "%s", stats_texts::kStatmRead);
        return false;
    }
    // Any failure below returns before statm is assigned, so the caller's Statm keeps its old
    // values.
    uint64_t v[7];
    if (sscanf(line,
               "%" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64,
               &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) != 7) {
        putlog(LOG_ERRORS, "%s", stats_texts::kStatmRead);
        return false;
    }
    // statm counts pages. With 4096-byte pages kib is 4, so 1000 pages become 4000 KiB.
    const uint64_t kib = page_size() / 1024;
    statm =
        Statm{v[0] * kib, v[1] * kib, v[2] * kib, v[3] * kib, v[4] * kib, v[5] * kib, v[6] * kib};
    return true;
}

ProcessMemory process_memory() {
    Statm statm;
    if (!read_memory_usage(statm)) return {};
    // Turns KiB back into bytes: 4000 KiB becomes 4096000 bytes.
    return {statm.size * 1024, statm.resident * 1024, statm.shared * 1024};
}

std::string cpu_time_text(bool user) {
    rusage usage{};
    // A failed call gives an empty text, not a zero time.
    if (getrusage(RUSAGE_SELF, &usage) != 0) return {};
    char text[64];
    // With kCpuTime, 2.5 seconds reads "2.500 seconds".
    snprintf(text, sizeof text, stats_texts::kCpuTime,
             seconds(user ? usage.ru_utime : usage.ru_stime));
    return text;
}

uint64_t page_faults(bool major) {
    rusage usage{};
    // A failed call reads as no faults at all.
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    return static_cast<uint64_t>(major ? usage.ru_majflt : usage.ru_minflt);
}
