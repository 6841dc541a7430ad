// The access logs: one record per request, in the native format (-a) and the extended format
// (-e), each file rotated by size and together with the event log.
#include "logging/access_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "logging/access_log_texts.h"
#include "logging/log.h"
#include "runtime/clock.h"
#include "runtime/errors.h"
#include "runtime/options.h"

using namespace access_log_texts;

namespace {

/// One access-log file: its configured path, descriptor, byte count and lock.
struct AccessFile {
    // The path points into the options, so each record reads the path as currently configured; an
    // empty path means no file is written.
    AccessFile(const std::string* p, const char* l, bool e) : path(p), legend(l), extended(e) {}
    const std::string* path;
    const char* legend;
    bool extended;  ///< the extended log (its own open-failure message)
    // -1 while closed: the file is opened on the next record, not at start-up.
    int fd = -1;
    // Bytes in the file as far as this process knows, compared against log_size_limit after each
    // write.
    int64_t size = 0;
    // Also handed to the rotation with the descriptor (access_log_init), so a rotation never swaps
    // the file in the middle of a write.
    std::mutex lock;
};

// Built on first call, so options() is read only then.
AccessFile& access_file() {
    static AccessFile file(&options().slogfile, kAccessLegend, false);
    return file;
}

AccessFile& apache_file() {
    static AccessFile file(&options().elogfile, kApacheLegend, true);
    return file;
}

// The printf attribute lets the compiler check each call's arguments against its format.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
    // One formatting pass into the thread's work area; a second only for a longer record.
    thread_local char area[8192];
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // Formats from a copy so that args stays unused for a second pass; a negative or zero n leaves
    // the result empty.
    int n = vsnprintf(area, sizeof area, format, copy);
    va_end(copy);
    std::string out;
    if (n > 0 && static_cast<size_t>(n) < sizeof area) {
        out.assign(area, static_cast<size_t>(n));
    } else if (n > 0) {
        // One extra byte for the terminating NUL that vsnprintf writes, then cut back to the
        // record's length.
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(out.data(), out.size(), format, args);
        out.resize(static_cast<size_t>(n));
    }
    va_end(args);
    return out;
}

long long elapsed_ms(const timeval& from, const timeval& to) {
    return static_cast<long long>(timeval_diff_ms(from, to));
}

/// Opens the file at its end, writing the legend into a new, empty file. False when it cannot
/// be opened (logged).
bool open_file(AccessFile& file) {
    // O_APPEND puts every write at the end of the file, even when something else appends to it as
    // well.
    file.fd = open(file.path->c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (file.fd < 0) {
        int e = errno;
        if (file.extended)
            putlog(LOG_ERRORS, kApacheOpenFailed, e, wsa_strerror(e), "apache_Write",
                   file.path->c_str());
        else
            putlog(LOG_ERRORS, kOpenFailed, e, wsa_strerror(e), "Write", file.path->c_str());
        return false;
    }
    // The size of an existing file, which O_APPEND does not report; a failed lseek counts as 0.
    off_t end = lseek(file.fd, 0, SEEK_END);
    file.size = end > 0 ? end : 0;
    // The legend goes only into a new, empty file; a failed legend write adds nothing to size.
    if (file.size == 0) {
        std::string_view legend(file.legend);
        ssize_t n = write(file.fd, legend.data(), legend.size());
        if (n > 0) file.size += n;
    }
    return true;
}

void append_record(AccessFile& file, const std::string& record) {
    std::lock_guard guard(file.lock);
    if (file.path->empty()) return;
    // A file that cannot be opened is tried again, and its failure logged again, on every record.
    if (file.fd < 0 && !open_file(file)) return;
    ssize_t n = write(file.fd, record.data(), record.size());
    // Closing after a failed write makes the next record reopen the file; a short write still
    // counts its bytes.
    if (n < 0) {
        close(file.fd);
        file.fd = -1;
        return;
    }
    file.size += n;
    // A limit of 0 turns off rotation by size.
    if (options().log_size_limit > 0 && file.size >= options().log_size_limit)
        log_retire(file.fd, *file.path);
}

}  // namespace

// Only these four texts are set here; reset() sets the per-request ones.
LogEntry::LogEntry() : client(kNone), username(kNone), user_agent(kNone), referer(kNone) {
    reset();
}

void LogEntry::reset() {
    gettimeofday(&start, nullptr);
    // The duration reads 0 until a build sets end.
    end = start;
    cache_code = peer_code = 0;
    status = 0;
    size = 0;
    method = url = peer = mime = filter_name = filter_reason = profiles = kNone;
}

const char* LogEntry::cachecode() const {
    constexpr int count = sizeof kCacheCodes / sizeof kCacheCodes[0];
    // Code 0 and any code at or past the table's end give the unknown text, so no code reads
    // outside the table.
    return cache_code > 0 && cache_code < count ? kCacheCodes[cache_code] : kCacheUnknown;
}

const char* LogEntry::peercode() const {
    constexpr int count = sizeof kPeerCodes / sizeof kPeerCodes[0];
    return peer_code > 0 && peer_code < count ? kPeerCodes[peer_code] : kPeerUnknown;
}

std::string LogEntry::build() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return build(now);
}

std::string LogEntry::apache_build() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return apache_build(now);
}

// Native fields escape blanks too, since a blank separates them; the MIME type does not.
// Milliseconds come from tv_usec, so 123456 µs gives 123.
std::string LogEntry::build(const timeval& now) {
    end = now;
    const std::string c = access_log_field(client, true), m = access_log_field(method, true),
                      u = access_log_field(url, true), user = access_log_field(username, true),
                      p = access_log_field(peer, true), type = access_log_field(mime, false);
    return formatted(kRecord, static_cast<long long>(start.tv_sec),
                     static_cast<int>(start.tv_usec / 1000), elapsed_ms(start, end), c.c_str(),
                     cachecode(), status, static_cast<unsigned long long>(size), m.c_str(),
                     u.c_str(), user.c_str(), peercode(), p.c_str(), type.c_str());
}

std::string LogEntry::apache_build(const timeval& now) {
    end = now;
    time_t seconds = end.tv_sec;
    struct tm local {};
    // The date is the end time in local time; start still appears as seconds and milliseconds.
    localtime_r(&seconds, &local);
    char date[64];
    strftime(date, sizeof date, kApacheDate, &local);
    auto f = [](const std::string& value) { return access_log_field(value, false); };
    const std::string ip = f(interface_ip), port = f(interface_port), c = f(client),
                      user = f(username), m = f(method), u = f(url), ref = f(referer),
                      agent = f(user_agent), type = f(mime), filter = f(filter_name),
                      reason = f(filter_reason), prof = f(profiles);
    return formatted(kApacheRecord, static_cast<long long>(start.tv_sec),
                     static_cast<int>(start.tv_usec / 1000), client_id, ip.c_str(), port.c_str(),
                     elapsed_ms(start, end), c.c_str(), user.c_str(), client_id, date, m.c_str(),
                     u.c_str(), status, static_cast<unsigned long long>(size), ref.c_str(),
                     agent.c_str(), type.c_str(), filter.c_str(), reason.c_str(), prof.c_str(),
                     ip.c_str(), port.c_str());
}

void LogEntry::write() {
    // Without a file there is nothing to build a record for.
    if (status == 0 || options().slogfile.empty()) return;
    append_record(access_file(), build());
}

void LogEntry::apache_write() {
    if (status == 0 || options().elogfile.empty()) return;
    append_record(apache_file(), apache_build());
}

std::string access_log_field(std::string_view value, bool blank_too) {
    std::string out;
    out.reserve(value.size());
    // Each byte as unsigned, so bytes from 0x80 up pass through unchanged instead of comparing as
    // negative.
    for (unsigned char ch : value) {
        if (ch == '\\' || ch == '"') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20 || ch == 0x7f || (blank_too && ch == ' ')) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", ch);
            out += hex;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out;
}

void access_log_init() {
    static std::once_flag once;
    // call_once keeps a second call from registering either file twice.
    std::call_once(once, [] {
        for (AccessFile* file : {&access_file(), &apache_file()})
            log_register_rotated(RotatedLog{file->path, &file->fd, &file->lock});
    });
}

void access_log_close() {
    for (AccessFile* file : {&access_file(), &apache_file()}) {
        // Taking the lock waits out any write in progress before closing.
        std::lock_guard guard(file->lock);
        if (file->fd >= 0) close(file->fd);
        file->fd = -1;
    }
}
