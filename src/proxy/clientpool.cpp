// The client pool: one thread polls every parked keep-alive client connection and hands each
// back to the worker dispatcher once its client speaks, goes away or stays idle too long.
#include "proxy/clientpool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "http/connection.h"
#include "logging/log.h"
#include "net/filebuf.h"
#include "net/network.h"
#include "net/socket.h"
#include "process/descriptors.h"
#include "process/threads.h"
#include "proxy/clientpool_texts.h"
#include "runtime/assert.h"
#include "runtime/options.h"

namespace {

constexpr short kWatched = POLLIN | POLLERR | POLLHUP | POLLNVAL;
constexpr int kEmptyWaitMs = 1000;  ///< with nothing to expire the thread still wakes each second

int64_t seconds_since(ClientPool::Clock::time_point then, ClientPool::Clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

}  // namespace

ClientPool::ClientPool() {
    int fds[2];
    // Both ends non-blocking: a worker parking a connection never waits on a full pipe.
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        putlog(LOG_ERRORS | LOG_NETWORK, clientpool_texts::kWakepipeOpen, "ClientPool", errno,
               strerror(errno));
        return;
    }
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);
}

ClientPool::~ClientPool() {
    clean();
    std::lock_guard guard(intake_mutex_);
    for (Entry& entry : intake_) hand_back(std::move(entry.connection), true);
    intake_.clear();
}

void ClientPool::add(std::unique_ptr<ClientConnection> connection, int waited) {
    FRELLA_ASSERT(connection != nullptr && connection->client);
    auto allowance = std::max(connection->keeptimeout - std::max(waited, 0), 0);
    Entry entry{std::move(connection), Clock::now(), std::chrono::seconds(allowance)};
    int64_t before;
    {
        std::lock_guard guard(intake_mutex_);
        intake_.push_back(std::move(entry));
        before = wakepipe_calls_++;
    }
    // The record now belongs to the pool thread: it may already be back with another worker.
    if (before == 0) wakeup();
}

void ClientPool::wakeup() {
    const char zero = 0;
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    [[maybe_unused]] ssize_t n = write(wake_write_.get(), &zero, 1);
}

int ClientPool::take_intake(Clock::time_point now) {
    std::lock_guard guard(intake_mutex_);
    if (wakepipe_calls_ > 0 || !intake_.empty()) {
        for (Entry& entry : intake_) {
            entry.parked = std::min(entry.parked, now);
            pool_.push_back(std::move(entry));
        }
        intake_.clear();
    }
    wakepipe_calls_ = 0;
    return static_cast<int>(pool_.size());
}

int ClientPool::poll_timeout(Clock::time_point now) const {
    if (pool_.empty()) return kEmptyWaitMs;
    auto wait = Clock::duration::max();
    for (const Entry& entry : pool_) {
        auto left = entry.parked + entry.limit - now;
        wait = std::min(wait, std::max(left, Clock::duration::zero()));
    }
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    // Allowances are whole seconds: a wait beyond them is never needed, and a short one never 0.
    return static_cast<int>(std::clamp<int64_t>(ms, 1, INT32_MAX));
}

void ClientPool::read_wakepipe() {
    std::array<char, 64> bytes;
    ssize_t n = read(wake_read_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
        putlog(LOG_ERRORS | LOG_NETWORK, clientpool_texts::kWakepipeRead, "Poll", errno,
               strerror(errno));
        putlog(LOG_NETWORK, clientpool_texts::kUnstable);
        return;
    }
    if (options().loglevel & LOG_DEBUG) {
        size_t parked;
        {
            std::lock_guard guard(pool_mutex_);
            parked = pool_.size();
        }
        putlog(LOG_DEBUG | LOG_NETWORK, clientpool_texts::kWakeup, parked,
               static_cast<int>(std::max<ssize_t>(n, 0)));
    }
}

int ClientPool::hand_back(std::unique_ptr<ClientConnection> connection, bool failed) {
    if (failed) connection->client->set_failed();
    // add_new_connection closes the connection itself when no worker can take it.
    return add_new_connection(std::move(connection)) < 0 ? 1 : 0;
}

int ClientPool::walk_results(Clock::time_point now, size_t polled) {
    int thread_errors = 0;
    std::vector<Entry> kept;
    kept.reserve(pool_.size());
    for (size_t i = 0; i < pool_.size(); ++i) {
        Entry& entry = pool_[i];
        if (i >= polled) {  // not in this round's poll set
            kept.push_back(std::move(entry));
            continue;
        }
        short revents = pollset_[i + 1].revents;
        if (revents & POLLIN) {
            // Readable with nothing to read: the client closed its side.
            bool gone = net_get_unread(entry.connection->client->fd()) <= 0;
            thread_errors += hand_back(std::move(entry.connection), gone);
        } else if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
            thread_errors += hand_back(std::move(entry.connection), true);
        } else if (now - entry.parked >= entry.limit) {
            thread_errors += hand_back(std::move(entry.connection), true);
        } else {
            kept.push_back(std::move(entry));
        }
    }
    pool_ = std::move(kept);
    return thread_errors;
}

void ClientPool::poll_once() {
    int timeout;
    size_t polled;
    {
        std::lock_guard guard(pool_mutex_);
        auto now = Clock::now();
        take_intake(now);
        pollset_.clear();
        pollset_.push_back({wake_read_.get(), kWatched, 0});
        for (const Entry& entry : pool_)
            pollset_.push_back({entry.connection->client->fd(), kWatched, 0});
        polled = pool_.size();
        timeout = poll_timeout(now);
    }
    // The performance log's clients-in-pool and connections-handled values are reported here.
    // Only this thread changes pollset_, so it is safe to use without the lock.
    int rc = ::poll(pollset_.data(), pollset_.size(), timeout);
    if (rc < 0) {
        if (errno != EINTR) {
            putlog(LOG_ERRORS | LOG_NETWORK, clientpool_texts::kPollFailed, "Poll", errno,
                   strerror(errno));
            fd_failure();
        }
        return;
    }
    if (pollset_[0].revents & POLLIN) read_wakepipe();
    std::lock_guard guard(pool_mutex_);
    // Clean may have emptied the list meanwhile; nothing else removes entries.
    FRELLA_ASSERT(pool_.empty() || pool_.size() == polled);
    // The threading errors are added to the performance log's counter here.
    [[maybe_unused]] int thread_errors = walk_results(Clock::now(), polled);
}

void ClientPool::run() {
    for (;;) poll_once();
}

void ClientPool::clean() {
    putlog(LOG_DEBUG | LOG_NETWORK, clientpool_texts::kLoadShedding);
    std::lock_guard guard(pool_mutex_);
    for (Entry& entry : pool_) hand_back(std::move(entry.connection), true);
    pool_.clear();
    wakeup();
}

std::vector<ClientPoolInfo> ClientPool::snapshot() {
    std::vector<ClientPoolInfo> rows;
    std::lock_guard guard(pool_mutex_);
    auto now = Clock::now();
    rows.reserve(pool_.size());
    for (const Entry& entry : pool_) {
        const ClientConnection& c = *entry.connection;
        rows.push_back({c.clientid, c.ip, c.requests, seconds_since(entry.parked, now)});
    }
    return rows;
}

void ClientPool::show_connections(Filebuf& buffer) {
    buffer.add(clientpool_texts::kTableStart);
    buffer.add(clientpool_texts::kTableTitle);
    buffer.add(clientpool_texts::kTableHead);
    bool even = true;
    for (const ClientPoolInfo& row : snapshot()) {
        buffer.addf(clientpool_texts::kTableRow, even ? "listeven" : "listodd", row.clientid,
                    row.ip.c_str(), row.requests, static_cast<int>(row.idle));
        even = !even;
    }
    buffer.add(clientpool_texts::kTableEnd);
}

size_t ClientPool::size() {
    std::lock_guard pool_guard(pool_mutex_);
    std::lock_guard intake_guard(intake_mutex_);
    return pool_.size() + intake_.size();
}

ClientPool& clientpool_global() {
    // Lives for the whole process: its thread never ends, so it is never destroyed.
    static ClientPool* pool = new ClientPool();
    return *pool;
}

void clientpool_thread(void*) {
    clientpool_global().run();
}

void client_pool_failure() {
    putlog(LOG_ERRORS | LOG_NETWORK, clientpool_texts::kFlushing);
    clientpool_global().clean();
}
