// The fatal-signal lines: formatted like every event-log line, by async-signal-safe code.
#include "process/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "logging/log.h"
#include "runtime/clock.h"

namespace {

// Sets the global gmtoffset to offset only for the one call and restores it before returning, so
// each case picks its local-time shift without leaking it into other tests; the string is cut to
// the n bytes the formatter reports, not to the terminator.
std::string formatted(uint32_t level, const char* message, int64_t now, int64_t offset) {
    int64_t saved = gmtoffset;
    gmtoffset = offset;
    char line[128];
    size_t n = log_format_signal_safe(line, sizeof line, level, message, now);
    gmtoffset = saved;
    return std::string(line, n);
}

TEST(FatalSignalLine, TimeStampAndTagsAreThoseOfTheEventLog) {
    EXPECT_EQ(formatted(LOG_ADVICE, "m", 0, 0), "1970 01 01 00:00:00 [0] advice: m\n");
    EXPECT_EQ(formatted(LOG_ERRORS, "m", 1709251199, 0),
              "2024 02 29 23:59:59 [0] error: advice: m\n");
    // Local time: the start-up offset is added (here one hour east of GMT).
    EXPECT_EQ(formatted(LOG_ADVICE, "m", 1709251199, 3600), "2024 03 01 00:59:59 [0] advice: m\n");
    // A line never overruns its buffer and stays terminated.
    char small[16];
    // Sixteen bytes cannot hold the line, so the formatter truncates: it reports 15 bytes, one
    // short of the buffer, which leaves the last byte for the terminator checked below.
    size_t n = log_format_signal_safe(small, sizeof small, LOG_ADVICE, "long message", 0);
    EXPECT_EQ(n, sizeof small - 1);
    EXPECT_EQ(small[n], '\0');
}

// Writes the report for sig into a pipe and reads it back with one read; the write end is closed
// first so the read cannot block. A failed or empty read gives an empty string instead of a
// negative length.
std::string report(int sig) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    fatal_signal_report(sig, fds[1], -1);
    close(fds[1]);
    char buffer[256];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    close(fds[0]);
    return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

/// True when line starts with "YYYY MM DD HH:MM:SS [".
bool stamped(const std::string& line) {
    // Each 'd' stands for one digit and every other character must match exactly, so "2024 02 29
    // 23:59:59 [" passes and a line shorter than the shape fails at once.
    const std::string shape = "dddd dd dd dd:dd:dd [";
    if (line.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
            return false;
    return true;
}

// SIGSEGV must appear under the advice tag alone, SIGABRT under error then advice, and the SIGABRT
// text ends in a space before the newline, which the search keeps exactly.
TEST(FatalSignalLine, EachSignalIsNamedAtItsLevel) {
    std::string segv = report(SIGSEGV);
    EXPECT_TRUE(stamped(segv)) << segv;
    EXPECT_NE(segv.find("] advice: Received Signal for Segmentation violation\n"),
              std::string::npos)
        << segv;
    std::string abrt = report(SIGABRT);
    EXPECT_TRUE(stamped(abrt)) << abrt;
    EXPECT_NE(abrt.find("] error: advice: Received Signal for IOT trap \n"), std::string::npos)
        << abrt;
}

}  // namespace
