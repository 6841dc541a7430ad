// The proxy's sockets at the system level: listening, accepting, connecting, the DNS cache and
// socket options.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/compat.h"

/// Seconds a DNS cache entry stays valid.
inline constexpr int DNS_CACHE_TTL = 360;
/// Buckets of the DNS cache.
inline constexpr uint32_t DNS_CACHE_BUCKETS = 8111;
/// Names kept per bucket. A client can ask for any number of names under a wildcard zone, so the
/// cache drops a bucket's oldest name rather than grow for as long as the entries live.
inline constexpr std::size_t DNS_CACHE_CHAIN_MAX = 16;

/// Why net_connect made no connection.
enum class ConnectError {
    None,     ///< connected
    BadArgs,  ///< no host or no port
    Failed,   ///< refused, unreachable or out of time
    NoDns,    ///< the host does not resolve
};
/// What net_connect made: the connected descriptor (owned), or why there is none.
struct NetConnection {
    UniqueFd fd;
    ConnectError error = ConnectError::None;
};

/// A socket address of either family.
struct NetAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};
/// The address of text with port: dotted IPv4, or IPv6 with or without brackets; none for
/// anything else.
std::optional<NetAddress> net_address(std::string_view text, int port);
/// The text of a socket address's host: dotted IPv4 (an IPv4-mapped IPv6 address too, so that
/// a client of a dual-stack listener reads as the IPv4 client it is) or IPv6; "" for others.
std::string net_address_text(const sockaddr* address);

/// Socket options of a listening socket, each logged; accepted sockets inherit them.
void net_tune_listener(int fd);

/// Connects to host:port (a name, an IPv4 or an IPv6 address) from source (INADDR_ANY for any;
/// an IPv4 source is not used towards an IPv6 address) within timeout seconds (-1: no limit).
NetConnection net_connect(std::string_view host, int port, in_addr_t source, int timeout);
inline NetConnection net_connect(std::string_view host, int port, int timeout = -1) {
    return net_connect(host, port, htonl(INADDR_ANY), timeout);
}

/// The address of host as text, through the DNS cache: a literal as it is (an IPv6 one without
/// its brackets), else the first IPv4 address, else the first IPv6 address; none when it does
/// not resolve.
std::optional<std::string> net_dns_address(std::string_view host);
/// The IPv4 address of host through the DNS cache; none when it has none.
std::optional<in_addr> net_dns(std::string_view host);
void net_dns_purge(std::string_view host);
/// Timer callback: drops entries past their time.
void dnscache_clean(void* arg);
/// Counters of the DNS cache for the performance log and tests.
struct DnsCounters {
    uint64_t hits = 0, misses = 0, failures = 0;
};
DnsCounters dns_counters();
/// One DNS cache entry, as the web interface lists it.
struct DnsCacheRow {
    std::string host, address;
    time_t stored;
};
/// A copy of the DNS cache's entries, taken under its lock.
std::vector<DnsCacheRow> dnscache_rows();
/// Replaces the resolver the cache calls (tests count lookups with it).
/// A resolver gives an address as text (IPv4 or IPv6) or none.
using DnsResolver = std::optional<std::string> (*)(std::string_view name);
/// A resolver of IPv4 addresses only.
using DnsResolver4 = std::optional<in_addr> (*)(std::string_view name);
void net_dns_set_resolver(DnsResolver resolver);
void net_dns_set_resolver(DnsResolver4 resolver);
/// Back to the system's resolver.
void net_dns_set_resolver(std::nullptr_t);

/// Largest piece read or written at once: the -b option's block size, raised to the socket
/// buffers the kernel gives the listeners. Changes while workers run, so it is read each time.
int net_blocksize();
/// Raises the block size to size when that is larger.
void net_blocksize_raise(int size);

// Socket utilities.
int net_get_error(int fd, const char* where, int position);
int net_get_sock_type(int fd);
int net_blocking(int fd, bool blocking);
void net_linger_off(int fd);
/// Bytes the kernel holds unread on fd (FIONREAD); -1 on error.
int64_t net_get_unread(int fd);
/// Bytes not yet sent on fd (TIOCOUTQ); -1 on error.
int64_t net_get_unsent(int fd);
/// Turns TCP_NODELAY on; 0 or -1 (as setsockopt).
int set_nodelay(int fd);
/// Sets (on) or clears the descriptor's O_NONBLOCK flag, keeping its other flags; 0 or -1.
int set_nonblocking(int fd, bool on);
/// Dotted text of an IPv4 address.
std::string net_ntoa(in_addr address);

class Socket;

// Tunnels and exact reads.

/// A time limit on one whole message that the bytes arriving push back: it ends `limit` seconds
/// after its start plus one second for every `rate` bytes its source delivered since (rate 0: a
/// fixed limit), so a server that trickles cannot hold a worker for ever while a large body that
/// keeps moving is never cut. No limit when limit is 0 or less. The source is passed to each
/// query rather than kept, so the record never outlives a socket it points to.
struct MessageDeadline {
    int64_t started_ms = 0;  ///< steady clock
    uint64_t bytes_at_start = 0;
    int limit = 0;
    uint64_t rate = 0;

    /// Starts the clock now for what source delivers from now on.
    void start(const Socket& source, int limit_seconds, uint64_t bytes_per_second);
    /// Whether the clock was started.
    bool running() const { return started_ms != 0; }
    /// Milliseconds left (0 once passed); INT64_MAX without a limit.
    int64_t ms_left(const Socket& source) const;
    /// timeout seconds (0 or less: none) cut to what is left: at least 1 while time is left,
    /// 0 once it has passed.
    int cap(const Socket& source, int timeout) const;
};

/// Outcomes of net_read_piece besides a byte count.
enum : int64_t {
    NET_PIECE_END = 0,         ///< the source closed
    NET_PIECE_ERROR = -1,      ///< reading failed
    NET_PIECE_SILENT = -2,     ///< nothing came within the time-out
    NET_PIECE_PEER_GONE = -3,  ///< the watched socket hung up
    NET_PIECE_LATE = -4,       ///< the message's deadline passed
};
/// Reads the next piece (at most want bytes) from source into area, waiting at most timeout
/// seconds of silence (and never past `deadline`, when given) and watching `watch` (may be none)
/// for a hang-up meanwhile. Bytes read ahead are served first. Returns the bytes read or a
/// NET_PIECE_* outcome.
int64_t net_read_piece(Socket& source, Socket* watch, char* area, int64_t want, int timeout,
                       const MessageDeadline* deadline = nullptr);
/// The calling thread's net_blocksize() work area, reused by every copy the thread makes.
char* net_work_area();

/// One body copy between two sockets, and the names its messages use.
struct Transfer {
    Socket* source = nullptr;
    Socket* destination = nullptr;  ///< none: the bytes are read and dropped
    int timeout = 0;                ///< seconds the source may stay silent
    const char* client = "";        ///< the client's address, for messages
    const char* source_name = "";
    const char* destination_name = "";
    uint64_t* counter = nullptr;                ///< added to as bytes are copied, when given
    const MessageDeadline* deadline = nullptr;  ///< the whole message's time limit, when given
    bool request_body = false;  ///< the source is a client sending a request body (messages)
};
/// How a copy ended.
enum class TransferEnd { Complete, Failed };
/// Copies size bytes (-1: until the source closes) from source to destination. Bytes the
/// source had read ahead go first; pieces of at most net_blocksize() bytes are written as they
/// arrive, each write waiting for the destination to take it; plain sockets move large bodies
/// with splice. A source silent for `timeout`, a deadline that passes, a source that closes
/// before `size` bytes, or a destination that fails ends the copy as Failed. copied tells the
/// bytes moved.
TransferEnd net_transfer(const Transfer& transfer, int64_t size, uint64_t& copied);

/// Relays bytes both ways between client and server until both sides have closed (a side that
/// closes has its close passed on), a send fails, `limit` bytes were moved (-1: no limit) or
/// nothing moved for idle_timeout seconds (0 or less: no idle limit). Bytes either socket had
/// already read ahead are relayed first. Returns the bytes relayed in both directions.
/// `name` labels the messages (the client's address).
int64_t net_relay(Socket& client, Socket& server, int64_t limit, int idle_timeout,
                  const std::string& name);

/// Reads exactly n bytes within timeout seconds; false when the peer closed or time ran out.
bool net_read_exact(Socket& socket, char* buffer, size_t n, int timeout);
