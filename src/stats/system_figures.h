// Figures the kernel gives about the process and the host, for the statistics and the
// performance log.
#pragma once

#include <cstdint>
#include <string>

/// The seven numbers of /proc/self/statm, in KiB.
struct Statm {
    uint64_t size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0, dt = 0;
};
/// Reads /proc/self/statm (from `path`, for tests); false, logged, when it cannot be read or
/// does not hold seven numbers.
bool read_memory_usage(Statm& statm, const char* path = "/proc/self/statm");
/// The process's memory in bytes; zeros when /proc/self/statm cannot be read.
struct ProcessMemory {
    uint64_t size = 0, resident = 0, shared = 0;
};
ProcessMemory process_memory();
/// The CPU time the process has used, in user mode or in the kernel, as text.
std::string cpu_time_text(bool user);
/// Page faults of the process so far: major (from disk) or minor.
uint64_t page_faults(bool major);
/// The system's page size in bytes.
uint64_t page_size();
