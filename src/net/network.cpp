// The proxy's sockets at the system level: listening, accepting, connecting, the DNS cache and
// socket options.
#include "net/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "logging/log.h"
#include "net/network_texts.h"
#include "process/descriptors.h"
#include "process/threads.h"
#include "runtime/errors.h"
#include "runtime/hash.h"
#include "runtime/options.h"
#include "runtime/text.h"
#include "stats/performance_log.h"
#include "stats/stats.h"

namespace {

// The cache's whole state sits behind the one lock. The table maps a lower-cased host name to its
// address text and the time it was stored, and counters tally hits, misses and failures.
struct DnsCache {
    std::mutex lock;
    HashTable<std::string> table{DNS_CACHE_BUCKETS};
    DnsCounters counters;
    // The setters below keep only one resolver in effect: setting either kind resets the other,
    // and p_getaddress is the default.
    DnsResolver resolver = p_getaddress;
    DnsResolver4 resolver4 = nullptr;  ///< used instead of resolver when set
};
/// The block size once the listeners raised it; 0 while it is still the option's.
std::atomic<int> raised_blocksize{0};

// The function-local static is built on first use, with thread-safe initialisation, whatever order
// static objects in other files are built in.
DnsCache& dns_cache() {
    static DnsCache cache;
    return cache;
}

int get_int_option(int fd, int level, int name) {
    int value = 0;
    socklen_t length = sizeof value;
    // A failed read reports 0. A 0 is logged as is and never raises the block size.
    if (getsockopt(fd, level, name, &value, &length) != 0) return 0;
    return value;
}

void set_int_option(int fd, int level, int name, int value) {
    // The result is ignored, and callers that need the outcome read the value back with
    // get_int_option.
    setsockopt(fd, level, name, &value, sizeof value);
}

/// Sets a kernel buffer to half the wish (the kernel doubles it), raises the block size to what the
/// kernel allowed and returns that.
int tune_buffer(int fd, int option, int wish) {
    // For example, a wish of 65536 asks for 32768, which Linux reports back as 65536. When the
    // kernel caps the size, the smaller figure comes back and only that raises the block size.
    set_int_option(fd, SOL_SOCKET, option, wish / 2);
    int allowed = get_int_option(fd, SOL_SOCKET, option);
    net_blocksize_raise(allowed);
    return allowed;
}

/// Applies the keep-alive timers that are set; logs what the kernel kept when `report`.
void tune_keepalive(int fd, bool report) {
    // Each timer is set only when its option is positive, so 0 or a negative value keeps the
    // system default. The logged figure is read back, so it shows what the kernel accepted.
    if (options().tcp_keepidle_time > 0) {
        set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, options().tcp_keepidle_time);
        if (report)
            putlog(LOG_NETWORK, network_texts::kChangedIdle,
                   get_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    }
    if (options().tcp_keepintvl_time > 0) {
        set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, options().tcp_keepintvl_time);
        if (report)
            putlog(LOG_NETWORK, network_texts::kChangedIntvl,
                   get_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL));
    }
    if (options().tcp_keepcnt_counts > 0) {
        set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, options().tcp_keepcnt_counts);
        if (report)
            putlog(LOG_NETWORK, network_texts::kChangedCnt,
                   get_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT));
    }
}

}  // namespace

void net_tune_listener(int fd) {
    set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    // The system defaults are read before anything is set, so the block size grows to at least
    // either default buffer.
    int rcv = get_int_option(fd, SOL_SOCKET, SO_RCVBUF);
    putlog(LOG_NETWORK, network_texts::kDefaultRcv, rcv);
    net_blocksize_raise(rcv);
    int snd = get_int_option(fd, SOL_SOCKET, SO_SNDBUF);
    putlog(LOG_NETWORK, network_texts::kDefaultSnd, snd);
    net_blocksize_raise(snd);
    // The log pairs the wish rounded down to even with what the kernel allowed. For example, 1001
    // logs as 1000, since 500 was asked for and doubled.
    if (options().rcv_buf > 0)
        putlog(LOG_NETWORK, network_texts::kRcvBuf, 2 * (options().rcv_buf / 2),
               tune_buffer(fd, SO_RCVBUF, options().rcv_buf));
    if (options().snd_buf > 0)
        putlog(LOG_NETWORK, network_texts::kSndBuf, 2 * (options().snd_buf / 2),
               tune_buffer(fd, SO_SNDBUF, options().snd_buf));
    putlog(LOG_NETWORK, network_texts::kMemory, net_blocksize());
    // The default keep-alive values are logged before tune_keepalive, so the log shows the system
    // value next to the one set.
    putlog(LOG_NETWORK, network_texts::kDefaultIdle, get_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    putlog(LOG_NETWORK, network_texts::kDefaultIntvl,
           get_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL));
    putlog(LOG_NETWORK, network_texts::kDefaultCnt, get_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT));
    tune_keepalive(fd, true);
}

namespace {

/// An IPv6 literal's text without brackets; empty when host is none.
std::string ipv6_literal(std::string_view host) {
    // The size check keeps "[]" from turning into empty text. Only one outer pair of brackets is
    // stripped.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::string text(host);
    in6_addr address{};
    // Requiring a colon rejects dotted IPv4 text, and inet_pton then rejects host names. So
    // "[::1]" gives "::1", while a host name or "[x]" gives empty text.
    if (text.find(':') == std::string::npos || inet_pton(AF_INET6, text.c_str(), &address) != 1)
        return {};
    return text;
}

/// Socket options of an outgoing connection.
void tune_outgoing(int fd) {
    // Outgoing sockets get the same keep-alive and buffer settings as listeners, but nothing is
    // logged and the block size stays as it is.
    set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    if (options().rcv_buf > 0) set_int_option(fd, SOL_SOCKET, SO_RCVBUF, options().rcv_buf / 2);
    if (options().snd_buf > 0) set_int_option(fd, SOL_SOCKET, SO_SNDBUF, options().snd_buf / 2);
    tune_keepalive(fd, false);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

/// Waits for a non-blocking connect to finish; true when it succeeded.
bool connect_wait(int fd, std::string_view host, int timeout) {
    pollfd p{fd, POLLOUT, 0};
    int rc;
    // A signal restarts the wait with the full timeout, so the total wait can run past timeout
    // seconds.
    do {
        rc = thread_poll(&p, 1, timeout < 0 ? -1 : timeout * 1000);
    } while (rc < 0 && errno == EINTR);
    // A timeout returns false without a message of its own, and net_connect logs the failure.
    if (rc == 0) return false;
    if (rc < 0) {
        int e = errno;
        putlog(LOG_ERRORS | LOG_NETWORK, network_texts::kPollFailed, "net_connect",
               std::string(host).c_str(), rc, wsa_strerror(e));
        return false;
    }
    // POLLOUT only says the attempt ended. The socket's pending error tells success from refusal.
    return net_get_error(fd, "net_connect", 647) == 0;
}

}  // namespace

// result.error narrows stage by stage: BadArgs until host and port are usable, NoDns until the
// name gives an address, and Failed until the connection completes. So a failure returns the stage
// it stopped at.
NetConnection net_connect(std::string_view host, int port, in_addr_t source, int timeout) {
    std::string name(host);
    NetConnection result;
    result.error = ConnectError::BadArgs;
    if (!host.empty() && port > 0) {
        std::optional<std::string> text = net_dns_address(host);
        // net_address accepts IPv4 and IPv6 text, so an IPv6 answer from the resolver leads to an
        // IPv6 socket.
        std::optional<NetAddress> address = text ? net_address(*text, port) : std::nullopt;
        result.error = ConnectError::NoDns;
        if (address) {
            result.error = ConnectError::Failed;
            UniqueFd fd = s_socket(address->family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd) {
                tune_outgoing(fd.get());
                // The source address is bound only for IPv4 targets. A failed bind is only logged,
                // and the connect goes ahead from an address the system picks.
                if (source != htonl(INADDR_ANY) && address->family() == AF_INET) {
                    sockaddr_in local{};
                    local.sin_family = AF_INET;
                    local.sin_addr.s_addr = source;
                    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
                        putlog(LOG_ERRORS | LOG_NETWORK, network_texts::kSourceBind,
                               net_ntoa(local.sin_addr).c_str());
                }
                // Non-blocking mode makes connect return at once so that connect_wait can apply
                // the timeout. The socket stays non-blocking when it is handed to the caller.
                set_nonblocking(fd.get(), true);
                bool connected = connect(fd.get(), address->get(), address->length) == 0;
                // EINPROGRESS is the normal start of a non-blocking connect, so it is logged only
                // at debug level.
                if (!connected && errno == EINPROGRESS) {
                    putlog(LOG_DEBUG | LOG_NETWORK, network_texts::kConnectError, "net_connect",
                           name.c_str(), wsa_strerror(EINPROGRESS));
                    connected = connect_wait(fd.get(), host, timeout);
                    if (!connected)
                        putlog(LOG_ERRORS | LOG_NETWORK, network_texts::kConnectFailed,
                               "net_connect", name.c_str());
                } else if (!connected) {
                    int e = errno;
                    putlog(LOG_ERRORS | LOG_NETWORK, network_texts::kConnectError, "net_connect",
                           name.c_str(), wsa_strerror(e));
                }
                if (connected) {
                    putlog(LOG_DEBUG | LOG_NETWORK, network_texts::kConnected, "net_connect",
                           fd.get(), name.c_str(), port);
                    result.fd = std::move(fd);
                    result.error = ConnectError::None;
                    performance_log().new_connection.add(1);
                    statincr_network("successful connections");
                    return result;
                }
            }
        }
    }
    // Every way of failing counts: missing arguments and unresolvable names as much as a
    // refused or timed-out connection.
    performance_log().connection_fail.add(1);
    statincr_network("failed connections");
    return result;
}

// Keys are the first 511 characters of host, lower-cased, so names that differ only in case share
// one entry. IPv4 and IPv6 literals return at once without touching the cache or counters.
// Bracketed text that is not an IPv6 literal is refused rather than resolved.
std::optional<std::string> net_dns_address(std::string_view host) {
    std::string key(host.substr(0, 511));
    string_tolower(key);
    // Text that isip accepts but inet_pton will not read as IPv4 is refused rather than looked up.
    if (isip(key)) {
        in_addr literal{};
        if (inet_pton(AF_INET, key.c_str(), &literal) == 1) return key;
        return std::nullopt;
    }
    if (std::string literal = ipv6_literal(key); !literal.empty()) return literal;
    if (!key.empty() && key.front() == '[') return std::nullopt;
    DnsCache& cache = dns_cache();
    time_t started = time(nullptr);
    {
        std::lock_guard guard(cache.lock);
        if (auto* entry = hash_search(cache.table, key)) {
            // An entry holds through the second at DNS_CACHE_TTL after storing. A stale entry is
            // purged, so the lookup below stores the name afresh.
            if (entry->time + DNS_CACHE_TTL >= started) {
                ++cache.counters.hits;
                performance_log().dns_hit.add(1);
                statincr_share("DNS cache", true);
                putlog(LOG_DEBUG | LOG_NETWORK, network_texts::kDnsHit, key.c_str(),
                       entry->data.c_str());
                return entry->data;
            }
            hash_purge(cache.table, key);
        }
    }
    // The resolver pointers are copied under the lock and the lock is dropped while resolving, so
    // a slow lookup never holds up other threads' hits. Two threads that miss the same name may
    // both resolve it.
    std::optional<std::string> resolved;
    DnsResolver4 resolver4 = nullptr;
    DnsResolver resolver = nullptr;
    {
        std::lock_guard guard(cache.lock);
        resolver4 = cache.resolver4;
        resolver = cache.resolver;
    }
    {
        ThreadWaitScope waiting;  // the resolver may wait on a name server
        if (resolver4) {
            if (std::optional<in_addr> address = resolver4(host)) resolved = net_ntoa(*address);
        } else {
            // The resolver is given the host as the caller passed it, not the lower-cased,
            // shortened key.
            resolved = resolver(host);
        }
    }
    std::lock_guard guard(cache.lock);
    // Failures are never cached, so the next request for the name asks the resolver again.
    if (!resolved) {
        ++cache.counters.failures;
        performance_log().dns_fail.add(1);
        statincr_network("DNS failures");
        putlog(LOG_ERRORS, network_texts::kDnsFailed, key.c_str());
        return std::nullopt;
    }
    // The answer is returned and counted as a miss even when hash_insert gives back no entry, and
    // only an entry it gives is stamped with the start time.
    auto* entry = hash_insert(cache.table, key, *resolved, DNS_CACHE_CHAIN_MAX);
    if (entry) entry->time = started;
    ++cache.counters.misses;
    performance_log().dns_miss.add(1);
    statincr_share("DNS cache", false);
    putlog(LOG_DEBUG | LOG_NETWORK, network_texts::kDnsInsert, key.c_str(), resolved->c_str());
    return resolved;
}

// This gives only an IPv4 view: an IPv6 answer or literal yields nullopt, just as any failure of
// net_dns_address does.
std::optional<in_addr> net_dns(std::string_view host) {
    std::optional<std::string> text = net_dns_address(host);
    in_addr address{};
    if (!text || inet_pton(AF_INET, text->c_str(), &address) != 1) return std::nullopt;
    return address;
}

void net_dns_purge(std::string_view host) {
    // Literals are never cached, so they are skipped. The key is built exactly as in
    // net_dns_address so that it finds the same entry.
    if (host.empty() || isip(host) || !ipv6_literal(host).empty()) return;
    std::string key(host.substr(0, 511));
    string_tolower(key);
    putlog(LOG_NETWORK, network_texts::kDnsPurged, key.c_str());
    std::lock_guard guard(dns_cache().lock);
    hash_purge(dns_cache().table, key);
}

void dnscache_clean(void*) {
    std::lock_guard guard(dns_cache().lock);
    hash_expire(dns_cache().table, DNS_CACHE_TTL);
}

DnsCounters dns_counters() {
    std::lock_guard guard(dns_cache().lock);
    return dns_cache().counters;
}

// Rows are copied under the lock so the caller can format them without holding it. They come in
// bucket order, not by name or age.
std::vector<DnsCacheRow> dnscache_rows() {
    std::vector<DnsCacheRow> rows;
    std::lock_guard guard(dns_cache().lock);
    for (const auto& chain : dns_cache().table.buckets)
        for (const auto& entry : chain) rows.push_back({entry.key, entry.data, entry.time});
    return rows;
}

// A null resolver restores p_getaddress, and setting either kind clears resolver4.
void net_dns_set_resolver(DnsResolver resolver) {
    std::lock_guard guard(dns_cache().lock);
    dns_cache().resolver = resolver ? resolver : p_getaddress;
    dns_cache().resolver4 = nullptr;
}

void net_dns_set_resolver(DnsResolver4 resolver) {
    std::lock_guard guard(dns_cache().lock);
    dns_cache().resolver = p_getaddress;
    dns_cache().resolver4 = resolver;
}

// This overload lets callers pass a bare nullptr, which would otherwise match both overloads
// ambiguously. It restores the default resolver.
void net_dns_set_resolver(std::nullptr_t) {
    net_dns_set_resolver(DnsResolver{nullptr});
}

// The result is the socket's pending error, or errno when the query itself fails, and 0 means no
// error. where and position only label the log lines.
int net_get_error(int fd, const char* where, int position) {
    if (fd < 1) putlog(LOG_ERRORS | LOG_NETWORK, network_texts::kInvalidFd, where, position, fd);
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0)
        putlog(LOG_ERRORS | LOG_NETWORK, network_texts::kPendingError, where, position,
               wsa_strerror(error));
    return error;
}

// On failure the result is the negated errno, so it can never equal SOCK_STREAM.
int net_get_sock_type(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
        int e = errno;
        putlog(LOG_ERRORS | LOG_NETWORK, network_texts::kSockType, wsa_strerror(e));
        return -e;
    }
    return type;
}

int net_blocking(int fd, bool blocking) {
    // Negative and non-stream descriptors are left as they are and report 0, the same as success.
    if (fd < 0 || net_get_sock_type(fd) != SOCK_STREAM) return 0;
    if (set_nonblocking(fd, !blocking) != 0) {
        int e = errno;
        putlog(LOG_ERRORS, network_texts::kBlocking, "net_blocking", e, wsa_strerror(e));
        return e;
    }
    return 0;
}

void net_linger_off(int fd) {
    if (fd < 1) return;
    // Turning linger on with a zero time makes close discard unsent data and reset the connection
    // instead of closing gracefully.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    set_int_option(fd, IPPROTO_TCP, TCP_LINGER2, 0);
}

int64_t net_get_unread(int fd) {
    int pending = 0;
    // -1 means the query failed, and 0 means nothing is waiting to be read.
    if (ioctl(fd, FIONREAD, &pending) < 0) return -1;
    return pending;
}

int64_t net_get_unsent(int fd) {
    int pending = 0;
    if (ioctl(fd, SIOCOUTQ, &pending) < 0) {
        int e = errno;
        putlog(LOG_ERRORS | LOG_NETWORK, network_texts::kUnsent, e, wsa_strerror(e));
        return -1;
    }
    return pending;
}

int set_nodelay(int fd) {
    int on = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int set_nonblocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    // The flags are written only when they change. The result is 0 in that case, -1 when the flags
    // could not be read, and otherwise fcntl's own result.
    if (wanted == flags) return 0;
    return fcntl(fd, F_SETFL, wanted);
}

std::string net_ntoa(in_addr address) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

int net_blocksize() {
    // Once raised, the raised value wins even over a larger blocksize option set later.
    int raised = raised_blocksize.load(std::memory_order_relaxed);
    return raised > 0 ? raised : options().blocksize;
}

void net_blocksize_raise(int size) {
    // A failed compare_exchange_weak reloads current, so the loop retries only while the stored
    // value is still below size. For example, with the option at 16384, raising to 87380 stores
    // 87380, and a later raise to 65536 does nothing.
    int current = net_blocksize();
    while (size > current &&
           !raised_blocksize.compare_exchange_weak(current, size, std::memory_order_relaxed)) {
    }
}

// Only numeric text is taken: IPv4 first, then IPv6 with or without brackets, and a host name
// gives nullopt. The port is cut to 16 bits, so 70000 would become 4464.
std::optional<NetAddress> net_address(std::string_view text, int port) {
    NetAddress address;
    std::string host(text);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        address.length = sizeof(sockaddr_in);
        return address;
    }
    std::string literal = ipv6_literal(text);
    if (literal.empty()) return std::nullopt;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    // ipv6_literal has already checked that this text parses, so this second inet_pton cannot
    // fail.
    inet_pton(AF_INET6, literal.c_str(), &v6->sin6_addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    address.length = sizeof(sockaddr_in6);
    return address;
}

// Families other than IPv4 and IPv6 give empty text. IPv4-mapped IPv6 addresses come out as plain
// dotted IPv4, so a client reached over a dual-stack socket has the same text as over an IPv4 one.
std::string net_address_text(const sockaddr* address) {
    if (address->sa_family == AF_INET)
        return net_ntoa(reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
    if (address->sa_family != AF_INET6) return {};
    const in6_addr& bytes = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&bytes)) {
        in_addr v4{};
        memcpy(&v4, bytes.s6_addr + 12, sizeof v4);
        return net_ntoa(v4);
    }
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, &bytes, text, sizeof text);
    return text;
}
