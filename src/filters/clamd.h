// The clamd client: scanner connections over TCP or a local socket, the stream scan with its
// reply, and the pool of idle scanner connections kept between scans.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class Socket;

/// What a reply to one stream scan says.
enum class ClamdVerdict {
    Clean,      ///< "<id>: stream: OK"
    Infected,   ///< "<id>: stream: <name> FOUND"; the text is "<name> FOUND"
    SizeLimit,  ///< "<id>: INSTREAM size limit exceeded. ERROR"
    Error,      ///< any other "... ERROR" from the scanner
    Malformed,  ///< anything else: another command's number, missing parts, stray bytes
};

struct ClamdReply {
    ClamdVerdict verdict = ClamdVerdict::Malformed;
    std::string text;  ///< the verdict text after "stream: " (or the error), for the log
};

/// Parses one reply (without its terminating NUL) to the command numbered expected_id in the
/// session. Only the forms the scanner sends are accepted; everything else is Malformed.
ClamdReply clamd_reply_parse(std::string_view reply, uint64_t expected_id);

/// Where the scanner listens: a path starting with "/" is a local stream socket (the port is
/// not used), anything else a host for TCP.
struct ClamdTarget {
    std::string address;
    int port = 3310;
    int timeout = 10;  ///< seconds to connect, to send, and to wait for a verdict

    bool local() const { return !address.empty() && address[0] == '/'; }
    /// The text idle connections are matched by.
    std::string key() const;
};

/// One scanner connection in session mode: each command takes the next number.
struct ClamdConnection {
    std::unique_ptr<Socket> socket;
    std::string key;       ///< the target it leads to
    uint64_t next_id = 1;  ///< the number the scanner gives the next command
    time_t returned = 0;   ///< when it was put back into the pool
    ClamdConnection();
    ~ClamdConnection();
    ClamdConnection(ClamdConnection&&) noexcept;
    ClamdConnection& operator=(ClamdConnection&&) noexcept;
};
using ClamdConnectionPtr = std::unique_ptr<ClamdConnection>;

/// Opens a scanner connection and starts a session on it; none (logged) when it cannot.
ClamdConnectionPtr new_clam_socket(const ClamdTarget& target);

/// How a scan ended.
enum class ScanOutcome {
    Clean,
    Infected,
    Unreachable,   ///< no connection could be opened
    WriteFailed,   ///< the body could not be sent
    ReadFailed,    ///< the scanner closed or failed before a whole reply
    TimedOut,      ///< no whole reply within the time-out
    Malformed,     ///< a reply that does not parse
    ScannerError,  ///< the scanner reported an error
    SizeLimit,     ///< the scanner refused the body as larger than its stream limit
};

struct ScanResult {
    ScanOutcome outcome = ScanOutcome::Unreachable;
    std::string text;  ///< the verdict text: the virus name and FOUND, or the error
};

/// Scans body with the scanner at target, on a pooled connection when one is usable. A pooled
/// connection that the scanner closed while it was idle is given up, and the scan is made once
/// more on a new connection.
ScanResult clamd_scan(const ClamdTarget& target, std::string_view body, int idle_limit);

/// The idle scanner connections, newest last. Capacity: the thread slots divided by 10; 0
/// means no limit.
class ClamavPool {
public:
    /// The newest idle connection to key that is younger than idle_limit seconds and that the
    /// scanner has not closed; older and closed ones found on the way are dropped. None when
    /// there is no such connection.
    ClamdConnectionPtr find(const std::string& key, int idle_limit);
    /// Puts a connection back; when the pool is full its oldest connection is closed.
    void add(ClamdConnectionPtr connection);
    /// Closes every idle connection (all), or those idle for idle_limit seconds or longer.
    /// Returns how many were closed.
    unsigned clean(bool all, int idle_limit);
    size_t size() const;

private:
    mutable std::mutex mutex_;
    std::vector<ClamdConnectionPtr> idle_;  ///< oldest first
};

/// The process's pool.
ClamavPool& clamav_pool();
/// Replaces the clock the pool reads (tests drive time by hand); none restores the real one.
void clamd_set_clock(time_t (*clock)());
