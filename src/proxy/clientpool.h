// The client pool: idle keep-alive client connections parked between two requests, watched by
// one service thread through epoll instead of holding a worker thread each.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/compat.h"

struct ClientConnection;
class Filebuf;

/// One parked connection, as listed on the web interface.
struct ClientPoolInfo {
    uint32_t clientid;
    std::string ip;
    int requests;
    int64_t idle;  ///< seconds since it was parked
};

/// Parked connections held when no bound is set.
inline constexpr size_t kClientPoolMax = 50000;

class ClientPool {
public:
    using Clock = std::chrono::steady_clock;

    ClientPool();
    ClientPool(const ClientPool&) = delete;
    ClientPool& operator=(const ClientPool&) = delete;
    /// Connections still parked are closed through the worker dispatcher.
    ~ClientPool();

    /// Parks a connection whose client may send another request (or its first one). From here
    /// the pool owns the record until it hands it back; the caller must not touch it again.
    /// `waited` is the part of the idle limit the caller already spent waiting. A full pool
    /// closes its oldest idle connection to make room.
    void add(std::unique_ptr<ClientConnection> connection, int waited = 0);
    /// The pool thread's endless loop.
    [[noreturn]] void run();
    /// One round: waits for clients that speak or go away, or for the next idle limit, and
    /// hands those connections back.
    void poll_once();
    /// Interrupts the pool thread's wait.
    void wakeup();
    /// Hands every parked connection back with its client socket marked failed, so it closes.
    void clean();
    /// Appends the pool's HTML table for the web interface's connections page.
    void show_connections(Filebuf& buffer);
    std::vector<ClientPoolInfo> snapshot();
    /// Parked connections.
    size_t size();
    /// Most connections parked at once (0: kClientPoolMax).
    void set_limit(size_t most);

private:
    struct Entry {
        std::unique_ptr<ClientConnection> connection;
        Clock::time_point parked;
        Clock::time_point deadline;  ///< when its idle allowance runs out
    };
    /// A connection handed back, and whether its client socket is to be marked failed.
    using Ready = std::vector<std::pair<std::unique_ptr<ClientConnection>, bool>>;

    /// Takes the entry out of the pool; out of epoll's watch too unless its one-shot event
    /// `fired`, which left it disarmed. Caller holds the lock.
    std::unique_ptr<ClientConnection> remove(std::map<uint64_t, Entry>::iterator it,
                                             bool fired = false);
    /// Arms epoll's one-shot watch of the connection under `ticket`; false when it cannot.
    bool watch(ClientConnection& connection, uint64_t ticket);
    int wait_ms(Clock::time_point now);
    void read_wakepipe();
    void take_events(const struct epoll_event* events, int count, Ready& ready);
    void take_expired(Clock::time_point now, Ready& ready);
    int hand_back(Ready& ready);

    UniqueFd epoll_;
    UniqueFd wake_read_, wake_write_;
    std::mutex mutex_;
    /// Parked connections by ticket; tickets rise, so the oldest parked comes first. Epoll
    /// reports a ticket, never a position, so an entry removed meanwhile is simply not found.
    std::map<uint64_t, Entry> entries_;
    std::set<std::pair<Clock::time_point, uint64_t>> deadlines_;  ///< the next idle limit first
    uint64_t next_ticket_ = 1;
    size_t limit_ = kClientPoolMax;
    /// When the pool thread wakes next by itself: an earlier deadline must wake it.
    Clock::time_point wake_at_ = Clock::time_point::max();
    std::atomic<bool> wake_pending_{false};
};

/// The process's pool, created on first use.
ClientPool& clientpool_global();
/// Service thread entry: runs Poll on the process's pool.
[[noreturn]] void clientpool_thread(void*);
/// Logs "flushing client pool, attempting to free resources" and empties the pool (run when
/// descriptors run out).
void client_pool_failure();
