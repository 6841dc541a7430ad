// The client pool: idle keep-alive client connections parked between two requests, watched by
// one service thread with a single poll instead of holding a worker thread each.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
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

class ClientPool {
public:
    using Clock = std::chrono::steady_clock;

    ClientPool();
    ClientPool(const ClientPool&) = delete;
    ClientPool& operator=(const ClientPool&) = delete;
    /// Connections still parked are closed through the worker dispatcher.
    ~ClientPool();

    /// Parks a connection whose client may send another request. From here the pool owns the
    /// record until it hands it back; the caller must not touch it again. `waited` is the part
    /// of the keep-alive time-out the caller already spent waiting.
    void add(std::unique_ptr<ClientConnection> connection, int waited = 0);
    /// The pool thread's endless loop.
    [[noreturn]] void run();
    /// One round of Poll: takes in new connections, polls, hands back the ready and the expired.
    void poll_once();
    /// Interrupts the pool thread's poll.
    void wakeup();
    /// Hands every parked connection back with its client socket marked failed, so it closes.
    void clean();
    /// Appends the pool's HTML table for the web interface's connections page.
    void show_connections(Filebuf& buffer);
    std::vector<ClientPoolInfo> snapshot();
    /// Parked connections, those not yet taken in included.
    size_t size();

private:
    struct Entry {
        std::unique_ptr<ClientConnection> connection;
        Clock::time_point parked;
        Clock::duration limit;  ///< idle allowance from the moment it was parked
    };

    int take_intake(Clock::time_point now);
    int poll_timeout(Clock::time_point now) const;
    void read_wakepipe();
    int hand_back(std::unique_ptr<ClientConnection> connection, bool failed);
    int walk_results(Clock::time_point now, size_t polled);

    UniqueFd wake_read_, wake_write_;
    std::mutex pool_mutex_;
    std::vector<Entry> pool_;      ///< oldest first
    std::vector<pollfd> pollset_;  ///< reused each round: 10,000 clients are too many for a stack
    std::mutex intake_mutex_;
    std::vector<Entry> intake_;
    int64_t wakepipe_calls_ = 0;  ///< additions since the intake was last emptied
};

/// The process's pool, created on first use.
ClientPool& clientpool_global();
/// Service thread entry: runs Poll on the process's pool.
[[noreturn]] void clientpool_thread(void*);
/// Logs "flushing client pool, attempting to free resources" and empties the pool (run when
/// descriptors run out).
void client_pool_failure();
