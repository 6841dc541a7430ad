// The event log: one formatted line per message, to the ring buffer, the terminal and the native
// log.
#include "logging/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "logging/log_texts.h"
#include "runtime/clientid.h"
#include "runtime/clock.h"
#include "runtime/options.h"

namespace {

// Cap on a line's length without its newline. format_message stops reading the format once the
// message reaches it and cuts the message to it. log_format_line cuts the message so that prefix
// plus message fit within it.
constexpr size_t kLineMax = 8191;

/// Tag of each single category bit, indexed by bit number; severity bits have none.
constexpr std::array<const char*, 29> kTags = {"request: ",     "network: ",     "url filter: ",
                                               "header: ",      "mime filter: ", "cookie filter: ",
                                               "redirect: ",    "template: ",    "keyword filter: ",
                                               "rewriting: ",   "limits: ",      "cache: ",
                                               "prefetch: ",    "ICP: ",         "forwarding: ",
                                               "sync: ",        "antivirus: ",   "external: ",
                                               "ICAP: ",        "dnsbl: ",       "URL blacklist: ",
                                               "URL command: ", "module: ",      "security: ",
                                               nullptr,         nullptr,         "profiles: ",
                                               nullptr,         "verify: "};

// State of the native log. fd stays -1 until write_native's first line opens the file, and it goes
// back to -1 after an error, log_retire or log_close. size counts the file's bytes so they can be
// checked against log_size_limit.
struct NativeLog {
    std::mutex lock;  // logfile_lock
    int fd = -1;
    int64_t size = 0;
};
// A function-local static: built on first use, with thread-safe initialisation.
NativeLog& native_log() {
    static NativeLog log;
    return log;
}

// First-in, first-out list of rotated log names waiting for compression. add_to_ziplist appends to
// the back and zip_one works on the front.
struct ZipQueue {
    std::mutex lock;  // ziplist_lock
    std::deque<std::string> names;
};
ZipQueue& zip_queue() {
    static ZipQueue queue;
    return queue;
}

// Logs added by log_register_rotated; logrotate visits them in the order they were added.
std::vector<RotatedLog>& rotated_logs() {
    static std::vector<RotatedLog> logs;
    return logs;
}

// Level 0 is always written; any other level is written when it shares at least one bit with
// loglevel. For example, LOG_ERRORS|LOG_CACHE is written if loglevel has either bit.
bool written(uint32_t level) {
    return level == 0 || (level & options().loglevel) != 0;
}

// Severity prefixes come first, in the order debug, error, warning. A category tag follows only
// when exactly one category bit is left. For example, LOG_WARNINGS|LOG_CACHE gives the warning
// prefix plus "cache: ". LOG_REQUESTS|LOG_NETWORK leaves rest 3 and gets no tag.
void append_tag(std::string& line, uint32_t level) {
    if (level & LOG_DEBUG) line += log_texts::kDebugPrefix;
    if (level & LOG_ERRORS) line += log_texts::kErrorPrefix;
    if (level & LOG_WARNINGS) line += log_texts::kWarnPrefix;
    uint32_t rest = level & ~(LOG_DEBUG | LOG_ERRORS | LOG_WARNINGS);
    if (rest == 0) {
        line += log_texts::kAdviceTag;
    } else if ((rest & (rest - 1)) == 0) {
        // rest is nonzero here, so __builtin_ctz is defined. The bounds check skips any bit above
        // the last index of kTags, and the null check skips bits that have no tag.
        int bit = __builtin_ctz(rest);
        if (bit < static_cast<int>(kTags.size()) && kTags[bit]) line += kTags[bit];
    }
}

// Lines are dropped when no log file is configured.
void write_native(std::string_view line) {
    if (options().logfile.empty()) return;
    NativeLog& log = native_log();
    std::lock_guard guard(log.lock);
    // Opens lazily, so the first line after log_retire or log_close creates a fresh file at the
    // configured path.
    if (log.fd < 0) {
        log.fd = open(options().logfile.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (log.fd < 0) return;
        // Seeds size from the current end of the file, so bytes already in the file count toward
        // the size limit.
        off_t end = lseek(log.fd, 0, SEEK_END);
        log.size = end > 0 ? end : 0;
    }
    // A short write is not retried; only the bytes written are counted. On an error the descriptor
    // is closed, the line is lost and the next line reopens the file.
    ssize_t n = write(log.fd, line.data(), line.size());
    if (n < 0) {
        close(log.fd);
        log.fd = -1;
        return;
    }
    log.size += n;
    // Runs with log.lock held. log_retire sets fd to -1, so the next line starts a new file.
    if (options().log_size_limit > 0 && log.size >= options().log_size_limit)
        log_retire(log.fd, options().logfile);
}

/// Compresses one file to "<name>.gz"; false when either file cannot be opened.
bool compress_file(const std::string& name) {
    // Failures are printed to stdout with printf, not through putlog.
    FILE* in = fopen(name.c_str(), "rb");
    if (!in) {
        printf(log_texts::kNoInfile, name.c_str());
        return false;
    }
    // The unique_ptr closes the input file on every return path.
    std::unique_ptr<FILE, int (*)(FILE*)> input(in, fclose);
    std::string gz = name + ".gz";
    // O_NOFOLLOW makes the open fail if the target path is a symbolic link. O_TRUNC overwrites any
    // existing ".gz" file.
    int fd = open(gz.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    // When gzdopen fails, the descriptor still belongs to this code, so it is closed by hand just
    // below.
    gzFile out = fd >= 0 ? gzdopen(fd, "wb") : nullptr;
    if (!out) {
        if (fd >= 0) close(fd);
        printf(log_texts::kNoOutfile, gz.c_str());
        return false;
    }
    putlog(LOG_DEBUG, log_texts::kCompressing, name.c_str());
    std::vector<char> block(65536);
    int64_t total = 0;
    size_t n;
    // Copies the file in 64 KiB blocks until fread returns 0.
    while ((n = fread(block.data(), 1, block.size(), in)) > 0) {
        gzwrite(out, block.data(), static_cast<unsigned>(n));
        total += static_cast<int64_t>(n);
    }
    gzclose(out);
    putlog(LOG_DEBUG, log_texts::kCompressed, gz.c_str());
    // The source file is deleted only when at least one byte was read, so an empty file stays next
    // to its ".gz".
    if (total > 0) unlink(name.c_str());
    return true;
}

/// Compresses the first queued name; false when the queue is empty or the file failed.
bool zip_one() {
    // The name is copied and the lock is released before compressing. compress_file calls putlog,
    // which can reach log_retire and add_to_ziplist; that would lock this non-recursive mutex a
    // second time.
    std::string name;
    {
        std::lock_guard guard(zip_queue().lock);
        if (zip_queue().names.empty()) return false;
        name = zip_queue().names.front();
    }
    // On failure the name stays at the front and false is returned, so the loop in logrotate stops
    // there. The next call tries the same file again.
    if (!compress_file(name)) return false;
    std::lock_guard guard(zip_queue().lock);
    auto& names = zip_queue().names;
    // The name is popped only if it is still at the front. If the same name is queued twice, one
    // copy is removed.
    if (!names.empty() && names.front() == name) names.pop_front();
    return true;
}

/// Appends a value given to putlog with each control byte written as "\xNN" (as the access log
/// does): a value from a client or a server cannot end the line or start a forged one. Only
/// the format's own text may break a line.
void append_value(std::string& out, std::string_view value) {
    // For example, a newline (0x0A) becomes the four characters \x0A. Bytes at 0x80 and above pass
    // through unchanged.
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7F) {
            char hex[5];
            // The five-byte buffer holds the four characters plus snprintf's NUL.
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out.append(hex, 4);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

/// One conversion of a printf format: the text from '%' to its conversion character, with
/// '*' widths and precisions already taken from the arguments.
struct Conversion {
    // The rebuilt directive, given to snprintf together with one value.
    std::string directive;
    // Holds up to two modifier characters; it is zero-filled, so it is always NUL-terminated.
    char length[3] = {};  ///< "", "h", "hh", "l", "ll", "j", "z", "t", "L" or "q"
    // The conversion character, or 0 when the format ends just after '%'.
    char type = 0;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Formats one value into a 512-byte buffer. snprintf returns the full length, so output longer
// than 511 bytes is cut to 511. On a negative return nothing is appended.
template <typename Value>
void append_number(std::string& out, const std::string& directive, Value value) {
    char text[512];
    int n = snprintf(text, sizeof text, directive.c_str(), value);
    if (n > 0) out.append(text, std::min<size_t>(static_cast<size_t>(n), sizeof text - 1));
}

// A plain "%s" escapes the value directly, and a null value prints "(null)". Other directives are
// formatted first and escaped afterwards, so the width counts the raw bytes. For example, "%5s"
// with "a" plus a newline gives three spaces, "a" and then \x0A.
void append_text(std::string& out, const std::string& directive, const char* value) {
    if (directive == "%s") {
        append_value(out, value ? std::string_view(value) : std::string_view("(null)"));
        return;
    }
    int n = snprintf(nullptr, 0, directive.c_str(), value);
    if (n <= 0) return;
    // Sized n + 1 for snprintf's NUL; the resize then drops that NUL.
    std::string text(static_cast<size_t>(n) + 1, '\0');
    snprintf(text.data(), text.size(), directive.c_str(), value);
    text.resize(static_cast<size_t>(n));
    append_value(out, text);
}
#pragma GCC diagnostic pop

/// Reads one conversion at format (just after its '%'); returns where the format goes on.
const char* read_conversion(const char* format, va_list* args, Conversion& c) {
    // Copies the flags, then the width, and then the precision only if a '.' follows. A '*' takes
    // an int from the arguments and writes it as digits. For example, "%-*.*s" with the arguments
    // 8 and 3 becomes "%-8.3s".
    c.directive = "%";
    while (*format && std::strchr("-+ #0'", *format)) c.directive.push_back(*format++);
    for (int part = 0; part < 2; ++part) {
        if (part == 1) {
            if (*format != '.') break;
            c.directive.push_back(*format++);
        }
        if (*format == '*') {
            c.directive += std::to_string(va_arg(*args, int));
            ++format;
        }
        while (*format >= '0' && *format <= '9') c.directive.push_back(*format++);
    }
    size_t n = 0;
    while (*format && std::strchr("hljztLq", *format) && n < 2) c.length[n++] = *format++;
    c.directive.append(c.length);
    c.type = *format;
    // At the end of the format, type stays 0 and format is not advanced, so the loop in
    // format_message sees the NUL and stops.
    if (*format) c.directive.push_back(*format++);
    return format;
}

// Both arguments hold the same bits. Only d and i print the signed one.
template <typename Signed, typename Unsigned>
void append_integer(std::string& out, const Conversion& c, Signed s, Unsigned u, bool is_signed) {
    if (is_signed)
        append_number(out, c.directive, s);
    else
        append_number(out, c.directive, u);
}

// Each va_arg must read the type the caller passed for this conversion, or every later argument is
// read from the wrong place.
void append_conversion(std::string& out, const Conversion& c, va_list* args) {
    const std::string_view length(c.length);
    const bool is_signed = c.type == 'd' || c.type == 'i';
    switch (c.type) {
        case 's':
            append_text(out, c.directive, va_arg(*args, const char*));
            return;
        case 'c': {
            // Read as int because of default promotion. It is escaped like any value, so a newline
            // given with %c prints \x0A.
            char one = static_cast<char>(va_arg(*args, int));
            append_value(out, std::string_view(&one, 1));
            return;
        }
        case 'p':
            append_number(out, c.directive, va_arg(*args, void*));
            return;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            // Only the L modifier reads a long double; a float argument arrives promoted to
            // double.
            if (length == "L")
                append_number(out, c.directive, va_arg(*args, long double));
            else
                append_number(out, c.directive, va_arg(*args, double));
            return;
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            break;
        // "%%" consumes no argument and prints one percent sign.
        case '%':
            out.push_back('%');
            return;
        default:
            // Unknown types, and a '%' at the very end of the format (type 0), print nothing and
            // consume no argument.
            return;  // not a conversion putlog's callers use
    }
    // Reads the value as unsigned and casts it back for d and i. For example, -1 passed for %lld
    // is read as the largest unsigned long long and printed as -1.
    if (length == "ll" || length == "q") {
        auto v = va_arg(*args, unsigned long long);
        append_integer(out, c, static_cast<long long>(v), v, is_signed);
    } else if (length == "l") {
        auto v = va_arg(*args, unsigned long);
        append_integer(out, c, static_cast<long>(v), v, is_signed);
    } else if (length == "j") {
        auto v = va_arg(*args, uintmax_t);
        append_integer(out, c, static_cast<intmax_t>(v), v, is_signed);
    } else if (length == "z" || length == "t") {
        auto v = va_arg(*args, size_t);
        append_integer(out, c, static_cast<ssize_t>(v), v, is_signed);
    } else {
        auto v = va_arg(*args, unsigned int);
        append_integer(out, c, static_cast<int>(v), v, is_signed);
    }
}

/// Formats a putlog message: the format's text as it stands, each value escaped.
std::string format_message(const char* format, va_list args) {
    // The helpers take the list by pointer, which only a list of this function's own allows.
    va_list list;
    va_copy(list, args);
    std::string out;
    out.reserve(128);
    // Once out reaches kLineMax, the remaining conversions are neither read nor formatted.
    while (*format && out.size() < kLineMax) {
        const char* percent = std::strchr(format, '%');
        if (percent == nullptr) {
            out.append(format);
            break;
        }
        // The format's own text is appended unescaped; only values go through append_value.
        out.append(format, static_cast<size_t>(percent - format));
        Conversion c;
        format = read_conversion(percent + 1, &list, c);
        append_conversion(out, c, &list);
    }
    va_end(list);
    // A single append can go past the cap, so the result is cut once more here.
    if (out.size() > kLineMax) out.resize(kLineMax);
    return out;
}

}  // namespace

// The caller holds the lock of the log being retired.
void log_retire(int& fd, const std::string& path) {
    fsync(fd);
    close(fd);
    fd = -1;
    if (options().process_old_logs == 0) {
        unlink(path.c_str());
        return;
    }
    // If the rename fails, renamed is empty and nothing is queued. The file stays at its path and
    // the next open appends to it.
    std::string renamed = time_stamped_rename(path);
    if (options().process_old_logs == 1 && !renamed.empty()) add_to_ziplist(renamed);
}

// Listed in ascending bit order.
const std::vector<LogLevelName>& log_level_names() {
    static const std::vector<LogLevelName> names = {{1, "requests"},
                                                    {2, "network"},
                                                    {4, "url filtering"},
                                                    {8, "header filtering"},
                                                    {16, "mime filtering"},
                                                    {32, "cookie filtering"},
                                                    {64, "redirections"},
                                                    {128, "templates"},
                                                    {256, "keyword filtering"},
                                                    {512, "rewriting"},
                                                    {1024, "limits"},
                                                    {2048, "caching"},
                                                    {4096, "prefetching"},
                                                    {8192, "ICP"},
                                                    {16384, "forwarding"},
                                                    {65536, "antivirus"},
                                                    {131072, "external parsers"},
                                                    {262144, "ICAP"},
                                                    {524288, "DNS blacklist"},
                                                    {1048576, "URL blacklist"},
                                                    {2097152, "URL commands"},
                                                    {4194304, "modules"},
                                                    {8388608, "security"},
                                                    {16777216, "warnings"},
                                                    {33554432, "errors"},
                                                    {67108864, "profiles"},
                                                    {134217728, "debug"}};
    return names;
}

// max of 0 or less turns the ring off. The slots are sized to max on demand.
void logbuffer_add(LogBuffer& buffer, std::string_view line) {
    std::unique_lock guard(buffer.lock);
    if (buffer.max <= 0) return;
    size_t capacity = static_cast<size_t>(buffer.max);
    if (buffer.slots.size() != capacity) buffer.slots.resize(capacity);
    // The first line goes to slot 0, and each later line goes to the next slot, wrapping around.
    // With capacity 3, lines A, B and C fill slots 0 to 2, then D overwrites slot 0 while count
    // stays 3.
    buffer.newest = buffer.count == 0 ? 0 : (buffer.newest + 1) % capacity;
    // assign reuses the slot's existing storage.
    buffer.slots[buffer.newest].assign(line);
    if (buffer.count < capacity) ++buffer.count;
}

namespace {

/// The lines of a ring, newest first; the caller holds the lock.
std::vector<std::string> ring_lines(const LogBuffer& buffer) {
    std::vector<std::string> out;
    out.reserve(buffer.count);
    // Capacity is added before subtracting so the size_t index cannot go below zero. With capacity
    // 3, newest 0 and count 3, the slots are read in the order 0, 2, 1. With count 0 the loop
    // never runs, so an empty slot vector is never used for a modulo.
    size_t capacity = buffer.slots.size();
    for (size_t i = 0; i < buffer.count; ++i)
        out.push_back(buffer.slots[(buffer.newest + capacity - i) % capacity]);
    return out;
}

}  // namespace

// A negative size is ignored. The newest n lines are kept and laid out oldest first from slot 0,
// so logbuffer_add continues at newest + 1. For example, 5 lines ending in E resized to 2 give
// slot 0 = D, slot 1 = E and newest = 1. A size of 0 empties the ring and turns it off.
void logbuffer_resize(LogBuffer& buffer, int64_t n) {
    if (n < 0) return;
    std::unique_lock guard(buffer.lock);
    std::vector<std::string> lines = ring_lines(buffer);
    if (lines.size() > static_cast<size_t>(n)) lines.resize(static_cast<size_t>(n));
    buffer.max = n;
    buffer.slots.assign(static_cast<size_t>(n), std::string());
    buffer.count = lines.size();
    // Oldest of the kept lines at index 0, newest at count - 1.
    for (size_t i = 0; i < lines.size(); ++i)
        buffer.slots[i] = std::move(lines[lines.size() - 1 - i]);
    buffer.newest = lines.empty() ? 0 : lines.size() - 1;
}

// The slots keep their strings; resetting count alone makes snapshots empty.
void logbuffer_clear(LogBuffer& buffer) {
    std::unique_lock guard(buffer.lock);
    buffer.count = 0;
    buffer.newest = 0;
}

std::vector<std::string> logbuffer_snapshot(const LogBuffer& buffer) {
    // A shared lock: several readers can take snapshots at once, while logbuffer_add waits.
    std::shared_lock guard(buffer.lock);
    return ring_lines(buffer);
}

LogBuffer& log_buffer() {
    static LogBuffer buffer;
    return buffer;
}

std::string log_format_line(uint32_t level, std::string_view message) {
    // A debug message passes only if debug is enabled and at least one of its other bits is
    // enabled too. With loglevel LOG_DEBUG|LOG_CACHE, LOG_DEBUG|LOG_CACHE passes,
    // LOG_DEBUG|LOG_NETWORK is dropped, and a bare LOG_DEBUG is dropped.
    if ((level & LOG_DEBUG) &&
        (!(options().loglevel & LOG_DEBUG) || (level & ~LOG_DEBUG & options().loglevel) == 0))
        return {};
    std::string line;
    line.reserve(128 + message.size());
    // The time stamp changes once a second: each thread formats it once per second.
    thread_local time_t stamped = 0;
    thread_local char stamp[64];
    thread_local size_t stamp_length = 0;
    time_t now = time(nullptr);
    if (now != stamped) {
        struct tm local;
        localtime_r(&now, &local);
        // strftime returns 0 when the text does not fit, which leaves the stamp empty.
        stamp_length = strftime(stamp, sizeof stamp, log_texts::kTimeFormat, &local);
        stamped = now;
    }
    line.append(stamp, stamp_length);
    char id[24];
    size_t n = static_cast<size_t>(snprintf(id, sizeof id, " [%u] ", thread_get_clientid()));
    line.append(id, n);
    append_tag(line, level);
    // When the prefix alone already reaches kLineMax, no message text is kept.
    line.append(message.substr(0, kLineMax > line.size() ? kLineMax - line.size() : 0));
    return line;
}

namespace {

/// Appends text to out[at..size) without allocating; returns the new length.
size_t put_text(char* out, size_t size, size_t at, std::string_view text) {
    // Always leaves one byte free, so at stays at most size - 1 and the NUL that
    // log_format_signal_safe writes at out[at] stays in bounds.
    for (char c : text) {
        if (at + 1 >= size) break;
        out[at++] = c;
    }
    return at;
}

/// Appends value as decimal digits, zero-padded to width.
size_t put_number(char* out, size_t size, size_t at, uint64_t value, int width) {
    // Digits are built from the lowest up, padded with zeros, then written highest first. For
    // example, 7 with width 2 gives "07". When space runs out, the low digits are the ones lost.
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < 20);
    while (n < width && n < 20) digits[n++] = '0';
    while (n > 0 && at + 1 < size) out[at++] = digits[--n];
    return at;
}

/// The civil date of a day count since 1970-01-01 (proleptic Gregorian calendar).
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
    // Shifts the day count so that years start in March and the leap day falls at the end of the
    // year, then splits it into 400-year eras of 146097 days. Trace for day 0: era 4, doe 135080,
    // yoe 369, doy 306, mp 10, giving day 1, month 1 and year 369 + 1600 + 1 = 1970.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

size_t log_format_signal_safe(char* out, size_t size, uint32_t level, const char* message,
                              int64_t now) {
    // With a size of 0, out is never touched.
    if (size == 0) return 0;
    // Local time from the offset taken at start-up: no locale, no lock, no allocation.
    int64_t local = now + gmtoffset;
    // Floor division keeps seconds within 0 to 86399. For example, local -1 gives days -1 and
    // seconds 86399, which is 23:59:59 of the day before.
    int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    int64_t seconds = local - days * 86400;
    int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    size_t at = put_number(out, size, 0, static_cast<uint64_t>(year), 4);
    at = put_text(out, size, at, " ");
    at = put_number(out, size, at, month, 2);
    at = put_text(out, size, at, " ");
    at = put_number(out, size, at, day, 2);
    at = put_text(out, size, at, " ");
    at = put_number(out, size, at, static_cast<uint64_t>(seconds / 3600), 2);
    at = put_text(out, size, at, ":");
    at = put_number(out, size, at, static_cast<uint64_t>(seconds / 60 % 60), 2);
    at = put_text(out, size, at, ":");
    at = put_number(out, size, at, static_cast<uint64_t>(seconds % 60), 2);
    at = put_text(out, size, at, " [");
    at = put_number(out, size, at, thread_get_clientid(), 1);
    at = put_text(out, size, at, "] ");
    // Unlike append_tag, this writes no debug prefix and no category tag, only the advice tag when
    // no category bit is set.
    if (level & LOG_ERRORS) at = put_text(out, size, at, log_texts::kErrorPrefix);
    if (level & LOG_WARNINGS) at = put_text(out, size, at, log_texts::kWarnPrefix);
    uint32_t rest = level & ~(LOG_DEBUG | LOG_ERRORS | LOG_WARNINGS);
    if (rest == 0) at = put_text(out, size, at, log_texts::kAdviceTag);
    at = put_text(out, size, at, message);
    at = put_text(out, size, at, "\n");
    out[at] = '\0';
    return at;
}

void putlog(uint32_t level, const char* format, ...) {
    // Skips formatting entirely when debug is off. log_format_line applies the finer debug rule
    // afterwards.
    if ((level & LOG_DEBUG) && !(options().loglevel & LOG_DEBUG)) return;
    va_list args;
    va_start(args, format);
    std::string message = format_message(format, args);
    va_end(args);
    std::string line = log_format_line(level, message);
    if (line.empty()) return;
    // The ring gets every non-debug line that log_format_line kept, even one that loglevel keeps
    // off the terminal and the file. The ring's copy has no newline added.
    if (!(level & LOG_DEBUG)) logbuffer_add(log_buffer(), line);
    if (line.back() != '\n') line += '\n';
    if (!written(level)) return;
    // Lines are written to stdout only when the process is not daemonized.
    if (!options().daemonize) fwrite(line.data(), 1, line.size(), stdout);
    write_native(line);
}

std::string time_stamped_rename(const std::string& path) {
    // "a.log" becomes "./<stamp>-a.log". "/a.log" has its slash at 0, so dir is empty and is set
    // to "/".
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (dir.empty()) dir = "/";
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, log_texts::kRenameTimeFormat, &local);
    std::string renamed = dir + "/" + stamp + "-" + name.substr(0, 254);
    if (rename(path.c_str(), renamed.c_str()) != 0) return {};
    return renamed;
}

// Duplicate names are queued as often as they are added.
void add_to_ziplist(const std::string& name) {
    std::lock_guard guard(zip_queue().lock);
    zip_queue().names.push_back(name);
}

void zip_files(void*) {
    // Compresses one file per call; the argument is ignored.
    zip_one();
}

void log_register_rotated(RotatedLog log) {
    // Only the pointers are stored, so the path, descriptor and mutex they point to must stay
    // valid for every later logrotate call.
    rotated_logs().push_back(log);
}

void logrotate() {
    {
        NativeLog& log = native_log();
        std::lock_guard guard(log.lock);
        if (log.fd >= 0) log_retire(log.fd, options().logfile);
    }
    for (const RotatedLog& other : rotated_logs()) {
        std::lock_guard guard(*other.lock);
        // Logs that are not open are skipped, so a log that was never opened is not renamed.
        if (*other.fd >= 0) log_retire(*other.fd, *other.path);
    }
    // Drains the queue until it is empty or until a file fails, which then stays at the front.
    while (zip_one()) {
    }
}

void log_close() {
    NativeLog& log = native_log();
    std::lock_guard guard(log.lock);
    if (log.fd >= 0) close(log.fd);
    log.fd = -1;
}

int log_fd() {
    // Reads the descriptor without taking the lock.
    return native_log().fd;
}

// The first call always passes. After that, at most one call a second passes, counted on the
// monotonic steady clock from the last call that passed. Calls at 0.0, 0.3, 0.7 and 1.2 s return
// 0, nothing, nothing, and then 2.
std::optional<unsigned long long> LogRate::take() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(mutex_);
    if (started_ && now - last_ < std::chrono::seconds(1)) {
        ++dropped_;
        return std::nullopt;
    }
    started_ = true;
    last_ = now;
    return std::exchange(dropped_, 0);
}
