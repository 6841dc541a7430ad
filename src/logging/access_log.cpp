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

#include "config/general.h"
#include "http/header.h"
#include "http/protocol.h"
#include "logging/access_log_texts.h"
#include "logging/log.h"
#include "runtime/main.h"
#include "runtime/misc.h"

using namespace access_log_texts;

namespace {

/// One access-log file: its configured path, descriptor, byte count and lock.
struct AccessFile {
    AccessFile(std::string* p, const char* l, bool e) : path(p), legend(l), extended(e) {}
    std::string* path;
    const char* legend;
    bool extended;  ///< the extended log (its own open-failure message)
    int fd = -1;
    int64_t size = 0;
    std::mutex lock;
};

AccessFile& access_file() {
    static AccessFile file(&slogfile, kAccessLegend, false);
    return file;
}

AccessFile& apache_file() {
    static AccessFile file(&elogfile, kApacheLegend, true);
    return file;
}

std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
    // One formatting pass into the thread's work area; a second only for a longer record.
    thread_local char area[8192];
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(area, sizeof area, format, copy);
    va_end(copy);
    std::string out;
    if (n > 0 && static_cast<size_t>(n) < sizeof area) {
        out.assign(area, static_cast<size_t>(n));
    } else if (n > 0) {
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
    off_t end = lseek(file.fd, 0, SEEK_END);
    file.size = end > 0 ? end : 0;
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
    if (file.fd < 0 && !open_file(file)) return;
    ssize_t n = write(file.fd, record.data(), record.size());
    if (n < 0) {
        close(file.fd);
        file.fd = -1;
        return;
    }
    file.size += n;
    if (LOG_SIZE_LIMIT > 0 && file.size >= LOG_SIZE_LIMIT) log_retire(file.fd, *file.path);
}

const char* text_or_dash(const std::string& value) {
    return value.empty() ? kNone : value.c_str();
}

/// The last address of an X-Forwarded-For list, or "" when it does not parse.
std::string forwarded_address(std::string_view list) {
    size_t comma = list.rfind(',');
    std::string_view last = comma == std::string_view::npos ? list : list.substr(comma + 1);
    while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
    while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
    std::string address(last);
    unsigned char parsed[sizeof(in6_addr)];
    if (inet_pton(AF_INET, address.c_str(), parsed) == 1 ||
        inet_pton(AF_INET6, address.c_str(), parsed) == 1)
        return address;
    return {};
}

}  // namespace

LogEntry::LogEntry() : client(kNone), username(kNone), user_agent(kNone), referer(kNone) {
    Reset();
}

void LogEntry::Reset() {
    gettimeofday(&start, nullptr);
    end = start;
    cache_code = peer_code = 0;
    status = 0;
    size = 0;
    method = url = peer = mime = filter_name = filter_reason = profiles = kNone;
}

const char* LogEntry::cachecode() const {
    constexpr int count = sizeof kCacheCodes / sizeof kCacheCodes[0];
    return cache_code > 0 && cache_code < count ? kCacheCodes[cache_code] : kCacheUnknown;
}

const char* LogEntry::peercode() const {
    constexpr int count = sizeof kPeerCodes / sizeof kPeerCodes[0];
    return peer_code > 0 && peer_code < count ? kPeerCodes[peer_code] : kPeerUnknown;
}

std::string LogEntry::Build() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return Build(now);
}

std::string LogEntry::apache_Build() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return apache_Build(now);
}

std::string LogEntry::Build(const timeval& now) {
    end = now;
    const std::string c = access_log_field(client, true), m = access_log_field(method, true),
                      u = access_log_field(url, true), user = access_log_field(username, true),
                      p = access_log_field(peer, true), type = access_log_field(mime, false);
    return formatted(kRecord, static_cast<long long>(start.tv_sec),
                     static_cast<int>(start.tv_usec / 1000), elapsed_ms(start, end), c.c_str(),
                     cachecode(), status, static_cast<unsigned long long>(size), m.c_str(),
                     u.c_str(), user.c_str(), peercode(), p.c_str(), type.c_str());
}

std::string LogEntry::apache_Build(const timeval& now) {
    end = now;
    time_t seconds = end.tv_sec;
    struct tm local {};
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

void LogEntry::Write() {
    // Without a file there is nothing to build a record for.
    if (status == 0 || slogfile.empty()) return;
    append_record(access_file(), Build());
}

void LogEntry::apache_Write() {
    if (status == 0 || elogfile.empty()) return;
    append_record(apache_file(), apache_Build());
}

std::string access_log_field(std::string_view value, bool blank_too) {
    std::string out;
    out.reserve(value.size());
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

void access_log_begin(CONNECTION_T& connection) {
    LogEntry& entry = connection.logentry;
    entry.Reset();
    entry.client = connection.ip.empty() ? kNone : connection.ip;
    entry.interface_ip = connection.interface;
    entry.interface_port = std::to_string(connection.port);
    entry.client_id = connection.clientid;
}

void access_log_request(CONNECTION_T& connection) {
    if (!connection.request) return;
    const HEADER& request = *connection.request;
    LogEntry& entry = connection.logentry;
    entry.method = text_or_dash(request.method);
    entry.url = text_or_dash(request.url);
    entry.user_agent = text_or_dash(request.user_agent);
    entry.referer = text_or_dash(request.referer);
    if (!request.x_forwarded_for.empty() && general_section != nullptr &&
        general_section->trusted_proxy_check(connection.ip)) {
        std::string address = forwarded_address(request.x_forwarded_for);
        if (!address.empty()) entry.client = address;
    }
}

void access_log_response(CONNECTION_T& connection) {
    LogEntry& entry = connection.logentry;
    if (entry.status != 0 || !connection.response || connection.response->status <= 0) return;
    const HEADER& response = *connection.response;
    entry.status = response.status;
    entry.size = connection.bytes;
    if (!response.content_type.empty()) entry.mime = response.content_type;
    if (entry.cache_code == 0) entry.cache_code = LOG_CACHE_MISS;
    if (entry.peer_code == 0) entry.peer_code = LOG_PEER_DIRECT;
    if (entry.peer == kNone) {
        // HTTP and SOCKS 4 parents are recorded by name; SOCKS 5 and direct by the origin.
        bool parent = connection.proxy_type == PROXY_HTTP ||
                      connection.proxy_type == PROXY_SOCKS4 ||
                      connection.proxy_type == PROXY_HTTP_CONNECT;
        const std::string& host = parent               ? connection.proxy_host
                                  : connection.request ? connection.request->host
                                                       : connection.proxy_host;
        if (!host.empty()) entry.peer = host;
    }
}

void access_log_tunnel(CONNECTION_T& connection) {
    LogEntry& entry = connection.logentry;
    entry.status = 200;
    entry.size = connection.bytes;
    entry.cache_code = LOG_CACHE_MISS;
    entry.peer_code = LOG_PEER_DIRECT;
    if (connection.request) entry.peer = connection.request->host;
}

void access_log_refusal(CONNECTION_T& connection, int status, std::string_view filter,
                        std::string_view reason) {
    access_log_own_answer(connection, status, LOG_CACHE_DENIED);
    connection.logentry.filter_name = filter;
    connection.logentry.filter_reason = reason;
}

void access_log_own_answer(CONNECTION_T& connection, int status, int cache_code) {
    LogEntry& entry = connection.logentry;
    entry.status = status;
    entry.cache_code = cache_code;
    entry.peer_code = LOG_PEER_DIRECT;
    entry.peer = kProxyPeer;
}

void access_log_write(CONNECTION_T& connection) {
    if (!connection.log_profiles.empty()) connection.logentry.profiles = connection.log_profiles;
    connection.logentry.Write();
    connection.logentry.apache_Write();
}

void access_log_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (AccessFile* file : {&access_file(), &apache_file()})
            log_register_rotated(RotatedLog{file->path, &file->fd, &file->lock});
    });
}

void access_log_close() {
    for (AccessFile* file : {&access_file(), &apache_file()}) {
        std::lock_guard guard(file->lock);
        if (file->fd >= 0) close(file->fd);
        file->fd = -1;
    }
}
