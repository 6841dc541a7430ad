// The event log: one formatted line per message, to the ring buffer, the terminal and the native
// log.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

/// Level bits of a message; `loglevel` selects which are written. Level 0 is always written.
enum : uint32_t {
    LOG_ADVICE = 0x0,
    LOG_REQUESTS = 0x1,
    LOG_NETWORK = 0x2,
    LOG_URLFILTER = 0x4,
    LOG_HEADER = 0x8,
    LOG_MIME = 0x10,
    LOG_COOKIE = 0x20,
    LOG_REDIRECT = 0x40,
    LOG_TEMPLATE = 0x80,
    LOG_KEYWORD = 0x100,
    LOG_REWRITE = 0x200,
    LOG_LIMITS = 0x400,
    LOG_CACHE = 0x800,
    LOG_PREFETCH = 0x1000,
    LOG_ICP = 0x2000,
    LOG_FORWARD = 0x4000,
    LOG_SYNC = 0x8000,
    LOG_ANTIVIRUS = 0x10000,
    LOG_EXTERNAL = 0x20000,
    LOG_ICAP = 0x40000,
    LOG_DNSBL = 0x80000,
    LOG_URLBL = 0x100000,
    LOG_URLCOMMAND = 0x200000,
    LOG_MODULES = 0x400000,
    LOG_SECURITY = 0x800000,
    LOG_WARNINGS = 0x1000000,
    LOG_ERRORS = 0x2000000,
    LOG_PROFILES = 0x4000000,
    LOG_DEBUG = 0x8000000,
    LOG_VERIFY = 0x10000000,
};

/// Default mask: every bit below the debug bit.
inline constexpr uint32_t LOGLEVEL_DEFAULT = 134217727;

/// One level bit with the name the -d help prints; the bits the help leaves out are not listed.
struct LogLevelName {
    uint32_t bit;
    const char* help;
};
/// The -d help lines, in the order they are printed.
const std::vector<LogLevelName>& log_level_names();

/// The in-memory ring of recent lines that the web interface shows. The slots keep their
/// storage, so adding a line to a full ring allocates nothing.
struct LogBuffer {
    mutable std::shared_mutex lock;
    std::vector<std::string> slots;  ///< the ring; `newest` indexes the latest line
    size_t newest = 0;
    size_t count = 0;
    int64_t max = 1000;
};

void logbuffer_add(LogBuffer& buffer, std::string_view line);
void logbuffer_resize(LogBuffer& buffer, int64_t n);
void logbuffer_clear(LogBuffer& buffer);
/// A copy of the buffer's lines, newest first.
std::vector<std::string> logbuffer_snapshot(const LogBuffer& buffer);

/// The process's event-log buffer (created at start-up, lives for the whole run).
LogBuffer& log_buffer();

/// Formats one message and writes it where `loglevel` says.
void putlog(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// How many lines one message (a header, a datagram) may log of one kind before the rest are
/// only counted, for a summary line: a peer can repeat what is logged thousands of times.
inline constexpr int64_t kLogLinesPerMessage = 8;

/// Counts the lines of one kind a message would log and lets the first few through.
class LogQuota {
public:
    explicit LogQuota(int64_t allowed = kLogLinesPerMessage) : allowed_(allowed) {}
    /// Whether the next line is logged; every call counts.
    bool take() { return ++seen_ <= allowed_; }
    /// The lines not logged, for the summary line (0: no summary).
    int64_t over() const { return seen_ > allowed_ ? seen_ - allowed_ : 0; }

private:
    int64_t allowed_;
    int64_t seen_ = 0;
};

/// Lets one line a second through for events that need no connection or whose source may be
/// forged (a datagram's sender), and counts the others for the next line let through: logging
/// each one would let anyone write the log at line rate. One per kind of line; thread-safe.
class LogRate {
public:
    /// The number of events not logged since the last line, when this one may be logged now.
    std::optional<unsigned long long> take();

private:
    std::mutex mutex_;
    std::chrono::steady_clock::time_point last_{};
    bool started_ = false;
    unsigned long long dropped_ = 0;
};

/// Formats the event-log line of a message in out (with its newline, NUL-terminated) using only
/// async-signal-safe work, for the fatal-signal handler: the time now (seconds since the epoch)
/// is shown in local time by the offset taken at start-up. Returns the line's length.
size_t log_format_signal_safe(char* out, size_t size, uint32_t level, const char* message,
                              int64_t now);

/// Builds the line putlog would write (without the trailing newline); empty when it is dropped.
std::string log_format_line(uint32_t level, std::string_view message);

/// Renames path to "<dir>/<YYYYmmddHHMMSS>-<name>" and returns the new name ("" on failure).
std::string time_stamped_rename(const std::string& path);
void add_to_ziplist(const std::string& name);
/// Closes a log that is being rotated and deletes it, keeps it under a time-stamped name, or
/// keeps and queues it for compression, as PROCESS_OLD_LOGS says. fd becomes -1.
void log_retire(int& fd, const std::string& path);
/// Compresses the first queued rotated log; a timer callback.
void zip_files(void* arg);
/// Rotates the native and both access logs at once and compresses everything queued.
void logrotate();
/// Closes the native log (it is reopened by the next line); used at shut-down and by tests.
void log_close();
/// Descriptor of the open native log, or -1 (the backtrace writes there).
int log_fd();

/// A log file that another module writes (the access logs): rotated together with the native log.
struct RotatedLog {
    const std::string* path;  ///< the configured path
    int* fd;                  ///< its open descriptor, -1 while closed
    std::mutex* lock;
};
void log_register_rotated(RotatedLog log);
