// The access logs: one record per request, in the native format (-a) and the extended format
// (-e), each file rotated by size and together with the event log.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>
#include <string_view>

/// Cache result codes of a record (cachecode() gives their texts).
enum : int {
    LOG_CACHE_HIT = 1,
    LOG_CACHE_MISS = 2,
    LOG_CACHE_REFRESH_HIT = 3,
    LOG_CACHE_REF_FAIL_HIT = 4,
    LOG_CACHE_REFRESH_MISS = 5,
    LOG_CACHE_DENIED = 9,
    LOG_CACHE_CONNECTION_FAILED = 16,
};
/// Peer codes of a record (peercode() gives their texts): how the route was chosen.
enum : int {
    LOG_PEER_DIRECT = 1,  ///< answered directly, or by the proxy itself
    LOG_PEER_FIRST_PARENT_MISS = 3,
    LOG_PEER_SIBLING_HIT = 6,
    LOG_PEER_PARENT_HIT = 9,
    LOG_PEER_DEFAULT_PARENT = 16,
    LOG_PEER_CARP = 20,
};

/// The access-log record of the request being served on a connection. Not synchronised: the
/// worker owning the connection fills it; the files are written under their own locks.
class LogEntry {
public:
    /// Every text "-" (the interface fields empty), then Reset().
    LogEntry();

    /// Starts the record of a new request: start is now; codes, status and size 0; method,
    /// url, peer, mime, filter_name, filter_reason and profiles "-". Client, user, User-Agent,
    /// Referer, interface and client id stay as the connection set them.
    void reset();
    void set_cachecode(int code) { cache_code = code; }
    void set_peercode(int code) { peer_code = code; }
    /// The texts of the codes ("UNSPECIFIED" and "NONE" for unknown codes).
    const char* cachecode() const;
    const char* peercode() const;

    /// The native record, starting with a newline; sets end to now.
    std::string build();
    /// The extended record, starting with a newline; sets end to now.
    std::string apache_build();
    /// The records as they read when formatted at the moment now (sets end to now).
    std::string build(const timeval& now);
    std::string apache_build(const timeval& now);
    /// Appends the native record to the access log (slogfile); nothing for status 0.
    void write();
    /// Appends the extended record to the extended log (elogfile); nothing for status 0.
    void apache_write();

    int cache_code = 0;
    int peer_code = 0;
    std::string client;  ///< client address
    timeval start{};
    timeval end{};
    int status = 0;  ///< status sent to the client; 0: no record is written
    uint64_t size = 0;
    std::string method;
    std::string url;
    std::string username;
    std::string peer;  ///< host the request went to; "filtrella" when the proxy answered
    std::string mime;
    std::string user_agent;
    std::string referer;
    std::string filter_name;
    std::string filter_reason;
    std::string profiles;  ///< comma-separated profiles applied to the request
    std::string interface_ip;
    std::string interface_port;
    uint32_t client_id = 0;
};

/// A copy of a record field safe for a log line: backslash, quote and control characters (and,
/// with blank_too, the blank that separates native fields) become "\\", "\"" or "\xHH"; an
/// empty value becomes "-".
std::string access_log_field(std::string_view value, bool blank_too);

/// Registers both access logs with the event log's rotation (SIGUSR1, logrotate()); called once
/// at start-up.
void access_log_init();
/// Closes both access logs (shut-down, tests); the next record reopens them.
void access_log_close();
