// The server pool: idle keep-alive connections to origin servers and parent proxies, kept for
// the next request that goes the same way, from any client (common) or from the one client
// connection they are bound to (private, after a server asked that client to log in).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class GeneralSection;
class Socket;
class Filebuf;

/// The owner of a connection any client may take.
inline constexpr uint32_t kServerPoolCommon = 0xFFFFFFFFu;

/// Where a pooled connection leads. Texts compare without regard to case; an empty user or
/// password means none.
struct ServerPoolKey {
    std::string protocol;  ///< scheme of the requests it served
    std::string host;      ///< the server it was opened to (a parent proxy's for HTTP parents)
    int port = 0;
    /// How the server was reached beyond host and port (SOCKS server, tunnelling parent, TLS);
    /// empty for a plain direct connection. Connections of different routes never mix.
    std::string route;
    std::string user;      ///< of the request URL
    std::string password;  ///< of the request URL
};

/// A connection taken from the pool.
struct ServerPoolTake {
    std::unique_ptr<Socket> socket;      ///< none on a miss
    uint32_t owner = kServerPoolCommon;  ///< the entry's owner
};

/// One pooled connection, as shown on the web interface (the password is never shown).
struct ServerPoolInfo {
    uint32_t owner;
    std::string protocol, host, user;
    int port;
    int64_t idle;  ///< seconds since it was parked
};

class ServerPool {
public:
    using Clock = std::chrono::steady_clock;

    /// The size cap and idle time come from the general settings unless tests set them.
    struct Limits {
        int poolsize = 100;
        int pooltimeout = 30;  ///< seconds a common connection may stay idle
    };

    ServerPool() = default;
    ServerPool(const ServerPool&) = delete;
    ServerPool& operator=(const ServerPool&) = delete;
    ~ServerPool();

    /// Takes a live connection for the key out of the pool: the owner's private one first, else
    /// the oldest common one. A connection found readable or closed by its server meanwhile is
    /// closed and the next is tried, so what comes back was quiet an instant ago.
    ServerPoolTake find(const ServerPoolKey& key, uint32_t owner);
    /// Parks a connection that may serve another request. A private one (owner not common)
    /// replaces the owner's earlier one; a failed one or one with bytes left unsent or unread
    /// is closed instead.
    void add(std::unique_ptr<Socket> socket, const ServerPoolKey& key, uint32_t owner);
    /// Closes every pooled connection bound to owner (nothing for the common owner); the count.
    int close_my_tunnel(uint32_t owner);
    /// Closes common connections that are idle too long, beyond the size cap, gone quiet by
    /// their server's close, or (force) all of them.
    void clean(bool force);
    /// Runs clean every few seconds for ever (the cleaner thread's loop).
    [[noreturn]] void run_cleaner();
    /// Appends the pool's HTML table for the web interface's connections page.
    void show_connections(Filebuf& buffer);
    std::vector<ServerPoolInfo> snapshot();
    size_t size();

    /// The section whose current settings give the limits; set by the root before any worker
    /// runs.
    void set_general(const GeneralSection* general) { general_ = general; }
    /// Fixed limits instead of the general settings (tests).
    void set_limits(const Limits& limits);

private:
    struct Entry {
        std::unique_ptr<Socket> socket;
        Clock::time_point parked;
        ServerPoolKey key;
        uint32_t owner;
    };
    using Entries = std::list<Entry>;

    Limits limits() const;
    Entries::iterator match(const ServerPoolKey& key, uint32_t owner);
    void count_size();

    std::mutex mutex_;
    Entries entries_;  ///< oldest first
    int warn_level_ = 0;
    const GeneralSection* general_ = nullptr;
    bool fixed_limits_ = false;
    Limits limits_;
};

/// True when a parked or taken server connection shows neither input nor a hang-up.
bool serverpool_quiet(const Socket& socket);
/// The process's pool, created on first use.
ServerPool& serverpool_global();
/// Service thread entry: cleans the process's pool for ever.
[[noreturn]] void serverpool_clean(void*);
/// Logs "flushing outbound connections, attempting to free resources" and closes every common
/// pooled connection (run when descriptors run out).
void server_pool_failure();
