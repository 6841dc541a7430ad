// The clamd client: scanner connections over TCP or a local socket, the stream scan with its
// reply, and the pool of idle scanner connections kept between scans.
#include "filters/clamd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "filters/clamd_texts.h"
#include "logging/log.h"
#include "net/network.h"
#include "net/socket.h"
#include "process/threads.h"
#include "runtime/compat.h"
#include "runtime/options.h"

using namespace clamd_texts;

namespace {

/// Longest reply taken from the scanner, its terminating NUL included.
constexpr size_t kReplyMax = 1024;
/// Bytes sent in one stream chunk: a body of any size is sent in pieces whose length fits the
/// 4-byte prefix.
constexpr uint64_t kChunk = 256 * 1024;
constexpr std::string_view kSession{"zIDSESSION\0", 11};
constexpr std::string_view kInstream{"zINSTREAM\0", 10};
constexpr std::string_view kStreamPrefix = "stream: ";
constexpr std::string_view kFound = " FOUND";
constexpr std::string_view kErrorSuffix = " ERROR";
constexpr std::string_view kSizeLimit = "INSTREAM size limit exceeded. ERROR";
/// What the scanner says (newline-terminated, without a number) when it closes a connection that
/// sent no command for its read time-out.
constexpr std::string_view kIdleClose = "COMMAND READ TIMED OUT";

time_t (*pool_clock)() = nullptr;

time_t now() {
    return pool_clock ? pool_clock() : time(nullptr);
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

/// A virus name: printable ASCII without blanks, as the scanner's signature names are.
bool virus_name(std::string_view name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

/// The command number at the front of a reply, with the ": " after it; false when there is none.
bool take_id(std::string_view& reply, uint64_t& id) {
    size_t digits = 0;
    id = 0;
    while (digits < reply.size() && reply[digits] >= '0' && reply[digits] <= '9') {
        if (digits == 19) return false;  // past any number the session reaches
        id = id * 10 + static_cast<uint64_t>(reply[digits] - '0');
        ++digits;
    }
    if (digits == 0 || reply.substr(digits, 2) != ": ") return false;
    reply.remove_prefix(digits + 2);
    return true;
}

ClamdReply stream_verdict(std::string_view verdict) {
    if (verdict == "OK") return {ClamdVerdict::Clean, std::string(verdict)};
    if (ends_with(verdict, kFound) && virus_name(verdict.substr(0, verdict.size() - kFound.size())))
        return {ClamdVerdict::Infected, std::string(verdict)};
    if (ends_with(verdict, kErrorSuffix)) return {ClamdVerdict::Error, std::string(verdict)};
    return {ClamdVerdict::Malformed, std::string(verdict)};
}

/// A connected local stream socket, or -1 (errno set).
int connect_local(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return -1;
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.data(), path.size());
    // A local connect completes at once or not at all (EAGAIN: the scanner's queue is full).
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    return fd.release();
}

/// The descriptor of a new connection to the target, or -1 (logged).
int connect_target(const ClamdTarget& target) {
    if (target.local()) {
        int fd = connect_local(target.address);
        if (fd < 0) putlog(LOG_ANTIVIRUS | LOG_ERRORS, kNotListeningLocal, target.address.c_str());
        return fd;
    }
    NetConnection connection = net_connect(target.address, target.port, target.timeout);
    if (connection.error != ConnectError::None || !connection.fd) {
        putlog(LOG_ANTIVIRUS | LOG_ERRORS, kNotListeningTcp, target.address.c_str(), target.port);
        return -1;
    }
    // The stream ends with a 4-byte chunk: it must not wait for the acknowledgement of the body.
    int on = 1;
    setsockopt(connection.fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return connection.fd.release();
}

bool send_all(Socket& socket, std::string_view bytes) {
    return socket.write(bytes) >= 0 && !socket.failed();
}

/// Sends one stream scan: the command, the body in length-prefixed chunks, the empty chunk.
bool send_stream(Socket& socket, std::string_view body) {
    if (!send_all(socket, kInstream)) return false;
    while (!body.empty()) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(body.size(), kChunk));
        const uint32_t length = htonl(static_cast<uint32_t>(take));
        if (!send_all(socket, std::string_view(reinterpret_cast<const char*>(&length), 4)) ||
            !send_all(socket, body.substr(0, take)))
            return false;
        body.remove_prefix(take);
    }
    return send_all(socket, std::string_view("\0\0\0\0", 4));
}

/// How reading a reply ended.
enum class ReadEnd { Whole, Closed, TimedOut, Malformed };

/// Reads one NUL-terminated reply within timeout seconds (0: only what has arrived). Bytes
/// after the NUL are a reply nobody asked for: Malformed. The descriptor is read directly: the
/// socket reads nothing ahead, and a reply is still there to read after a failed send.
ReadEnd read_reply(const Socket& socket, int timeout, std::string& reply) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    char buffer[kReplyMax];
    reply.clear();
    for (;;) {
        const ssize_t n = recv(socket.fd(), buffer, kReplyMax - reply.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return ReadEnd::Closed;
        if (n > 0) {
            std::string_view got(buffer, static_cast<size_t>(n));
            const size_t end = got.find('\0');
            if (end != std::string_view::npos) {
                reply.append(got.substr(0, end));
                return end + 1 == got.size() ? ReadEnd::Whole : ReadEnd::Malformed;
            }
            reply.append(got);
            if (reply.size() >= kReplyMax) return ReadEnd::Malformed;
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ReadEnd::TimedOut;
        pollfd probe{socket.fd(), POLLIN, 0};
        const int r =
            thread_poll(&probe, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
        if (r < 0 && errno != EINTR) return ReadEnd::Closed;
    }
}

ScanOutcome outcome_of(ClamdVerdict verdict) {
    switch (verdict) {
        case ClamdVerdict::Clean:
            return ScanOutcome::Clean;
        case ClamdVerdict::Infected:
            return ScanOutcome::Infected;
        case ClamdVerdict::SizeLimit:
            return ScanOutcome::SizeLimit;
        case ClamdVerdict::Error:
            return ScanOutcome::ScannerError;
        case ClamdVerdict::Malformed:
            break;
    }
    return ScanOutcome::Malformed;
}

/// One scan on one connection.
struct Attempt {
    ScanResult result;
    bool stale = false;  ///< the scanner had closed the idle connection: the scan was not made
};

/// Whether what came before the scanner closed says only that it had given up the connection.
bool closed_while_idle(std::string_view received) {
    return received.empty() || received.substr(0, kIdleClose.size()) == kIdleClose;
}

ScanResult verdict_of(const std::string& reply, uint64_t id) {
    ClamdReply parsed = clamd_reply_parse(reply, id);
    if (parsed.verdict == ClamdVerdict::Malformed)
        putlog(LOG_ANTIVIRUS | LOG_ERRORS, kResponse, reply.c_str());
    else
        putlog(LOG_ANTIVIRUS | LOG_DEBUG, kResponse, reply.c_str());
    return {outcome_of(parsed.verdict), std::move(parsed.text)};
}

Attempt scan_once(ClamdConnection& connection, std::string_view body, int timeout) {
    Socket& socket = *connection.socket;
    const uint64_t id = connection.next_id++;
    std::string reply;
    if (!send_stream(socket, body)) {
        // The scanner may have refused the stream and said why before it closed.
        if (read_reply(socket, 0, reply) == ReadEnd::Whole) return {verdict_of(reply, id)};
        return {{ScanOutcome::WriteFailed, {}}, closed_while_idle(reply)};
    }
    switch (read_reply(socket, timeout, reply)) {
        case ReadEnd::Whole:
            return {verdict_of(reply, id)};
        case ReadEnd::Closed:
            return {{ScanOutcome::ReadFailed, {}}, closed_while_idle(reply)};
        case ReadEnd::TimedOut:
            return {{ScanOutcome::TimedOut, {}}};
        case ReadEnd::Malformed:
            putlog(LOG_ANTIVIRUS | LOG_ERRORS, kResponse, reply.c_str());
            break;
    }
    return {{ScanOutcome::Malformed, reply}};
}

void log_failure(const ScanResult& result, int timeout) {
    if (result.outcome == ScanOutcome::WriteFailed)
        putlog(LOG_ANTIVIRUS | LOG_ERRORS, "%s", kWriteFailed);
    else if (result.outcome == ScanOutcome::ReadFailed)
        putlog(LOG_ANTIVIRUS | LOG_ERRORS, "%s", kReadFailed);
    else if (result.outcome == ScanOutcome::TimedOut)
        putlog(LOG_ANTIVIRUS | LOG_ERRORS, kTimedOut, timeout);
}

/// Closes a connection without waiting to flush what it could not send.
void discard(ClamdConnectionPtr& connection) {
    if (connection && connection->socket) connection->socket->set_failed();
    connection.reset();
}

/// Whether an idle connection still looks open: nothing to read, no hang-up.
bool still_open(const ClamdConnection& connection) {
    if (!connection.socket || connection.socket->failed()) return false;
    pollfd probe{connection.socket->fd(), POLLIN | POLLRDHUP, 0};
    return poll(&probe, 1, 0) == 0;
}

}  // namespace

ClamdReply clamd_reply_parse(std::string_view reply, uint64_t expected_id) {
    uint64_t id = 0;
    if (!take_id(reply, id) || id != expected_id) return {ClamdVerdict::Malformed, {}};
    if (reply.substr(0, kStreamPrefix.size()) == kStreamPrefix)
        return stream_verdict(reply.substr(kStreamPrefix.size()));
    if (reply == kSizeLimit) return {ClamdVerdict::SizeLimit, std::string(reply)};
    if (ends_with(reply, kErrorSuffix)) return {ClamdVerdict::Error, std::string(reply)};
    return {ClamdVerdict::Malformed, std::string(reply)};
}

std::string ClamdTarget::key() const {
    return local() ? address : address + ":" + std::to_string(port);
}

ClamdConnection::ClamdConnection() = default;
ClamdConnection::~ClamdConnection() = default;
ClamdConnection::ClamdConnection(ClamdConnection&&) noexcept = default;
ClamdConnection& ClamdConnection::operator=(ClamdConnection&&) noexcept = default;

ClamdConnectionPtr new_clam_socket(const ClamdTarget& target) {
    int fd = connect_target(target);
    if (fd < 0) return nullptr;
    auto connection = std::make_unique<ClamdConnection>();
    connection->socket = std::make_unique<Socket>(fd);
    connection->socket->set_io_timeout(target.timeout);
    connection->socket->set_blocking(true);
    connection->key = target.key();
    if (!send_all(*connection->socket, kSession)) {
        putlog(LOG_ANTIVIRUS | LOG_ERRORS, "%s", kWriteFailed);
        discard(connection);
    }
    return connection;
}

ScanResult clamd_scan(const ClamdTarget& target, std::string_view body, int idle_limit) {
    ClamdConnectionPtr connection = clamav_pool().find(target.key(), idle_limit);
    putlog(LOG_ANTIVIRUS | LOG_DEBUG, kPoolFound, connection ? "Idle" : "No");
    bool pooled = connection != nullptr;
    for (;;) {
        if (!connection) {
            connection = new_clam_socket(target);
            putlog(connection ? LOG_ANTIVIRUS | LOG_DEBUG : LOG_ANTIVIRUS | LOG_ERRORS,
                   kNewConnection, connection ? "Created" : "Failed to create");
            if (!connection) return {ScanOutcome::Unreachable, {}};
        }
        Attempt attempt = scan_once(*connection, body, target.timeout);
        const ScanOutcome outcome = attempt.result.outcome;
        if (outcome == ScanOutcome::Clean || outcome == ScanOutcome::Infected) {
            if (idle_limit > 0)
                clamav_pool().add(std::move(connection));
            else
                discard(connection);
            return attempt.result;
        }
        discard(connection);
        if (pooled && attempt.stale) {
            // Closed by the scanner while it rested here: no scan was made, so one more try
            // on a new connection costs nothing twice.
            putlog(LOG_ANTIVIRUS | LOG_WARNINGS, "%s", kStale);
            pooled = false;
            continue;
        }
        log_failure(attempt.result, target.timeout);
        return attempt.result;
    }
}

// ---- the pool ----

ClamdConnectionPtr ClamavPool::find(const std::string& key, int idle_limit) {
    std::vector<ClamdConnectionPtr> dropped;
    ClamdConnectionPtr found;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (idle_.empty()) return nullptr;
        putlog(LOG_ANTIVIRUS | LOG_DEBUG, kPoolFind, static_cast<int>(idle_.size()));
        const time_t current = now();
        while (!found && !idle_.empty()) {
            ClamdConnectionPtr candidate = std::move(idle_.back());
            idle_.pop_back();
            if (candidate->key == key && current - candidate->returned < idle_limit &&
                still_open(*candidate))
                found = std::move(candidate);
            else
                dropped.push_back(std::move(candidate));
        }
    }
    for (auto& connection : dropped) discard(connection);
    return found;
}

void ClamavPool::add(ClamdConnectionPtr connection) {
    ClamdConnectionPtr dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        putlog(LOG_ANTIVIRUS | LOG_DEBUG, kPoolAdd, static_cast<int>(idle_.size()));
        const size_t capacity = static_cast<size_t>(std::max(options().maxthreads, 0) / 10);
        if (capacity != 0 && idle_.size() >= capacity) {
            dropped = std::move(idle_.front());
            idle_.erase(idle_.begin());
        }
        connection->returned = now();
        idle_.push_back(std::move(connection));
    }
    discard(dropped);
}

unsigned ClamavPool::clean(bool all, int idle_limit) {
    std::vector<ClamdConnectionPtr> dropped;
    size_t total = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        total = idle_.size();
        const time_t current = now();
        auto expired = [&](const ClamdConnectionPtr& c) {
            return all || current - c->returned >= idle_limit;
        };
        auto keep = std::stable_partition(idle_.begin(), idle_.end(),
                                          [&](const ClamdConnectionPtr& c) { return !expired(c); });
        std::move(keep, idle_.end(), std::back_inserter(dropped));
        idle_.erase(keep, idle_.end());
    }
    const unsigned removed = static_cast<unsigned>(dropped.size());
    for (auto& connection : dropped) discard(connection);
    putlog(removed > 0 ? LOG_ANTIVIRUS : LOG_ANTIVIRUS | LOG_DEBUG, kPoolRemoved, removed,
           static_cast<unsigned>(total));
    return removed;
}

size_t ClamavPool::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_.size();
}

ClamavPool& clamav_pool() {
    static ClamavPool pool;
    return pool;
}

void clamd_set_clock(time_t (*clock)()) {
    pool_clock = clock;
}
