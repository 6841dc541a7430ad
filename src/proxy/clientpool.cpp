// The client pool: one thread watches every parked keep-alive client connection through epoll
// and hands each back to the worker dispatcher once its client speaks, goes away or stays idle
// too long. A connection is registered once when parked (one-shot), and idle limits are kept in
// order, so a round costs only what happened in it, not a pass over every parked connection.
#include "proxy/clientpool.h"

#include <fcntl.h>
#include <sys/epoll.h>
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
#include "stats/performance_log.h"

namespace {

constexpr uint32_t kWatched = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
/// The wake pipe's ticket; parked connections count from 1.
constexpr uint64_t kWakeTicket = 0;
constexpr int kEmptyWaitMs = 1000;  ///< with nothing to expire the thread still wakes each second
constexpr int kEventsMax = 256;

int64_t seconds_since(ClientPool::Clock::time_point then, ClientPool::Clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

}  // namespace

ClientPool::ClientPool() {
    epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
    int fds[2];
    // Both ends non-blocking: a worker parking a connection never waits on a full pipe.
    if (!epoll_ || pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        putlog(LOG_ERRORS | LOG_NETWORK, clientpool_texts::kWakepipeOpen, "ClientPool", errno,
               strerror(errno));
        return;
    }
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeTicket;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_read_.get(), &event);
}

ClientPool::~ClientPool() {
    clean();
}

std::unique_ptr<ClientConnection> ClientPool::remove(std::map<uint64_t, Entry>::iterator it,
                                                     bool fired) {
    std::unique_ptr<ClientConnection> connection = std::move(it->second.connection);
    if (!fired) {
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection->client->fd(), nullptr);
        connection->pool_watched = false;
    }
    deadlines_.erase({it->second.deadline, it->first});
    entries_.erase(it);
    return connection;
}

void ClientPool::add(std::unique_ptr<ClientConnection> connection, int waited) {
    FRELLA_ASSERT(connection != nullptr && connection->client);
    // A connection that has not asked for anything yet waits as long as a request may take.
    const int limit = connection->requests == 0 ? connection->timeout : connection->keeptimeout;
    const auto now = Clock::now();
    const auto deadline = now + std::chrono::seconds(std::max(limit - std::max(waited, 0), 0));
    Ready refused;
    bool wake = false;
    {
        std::lock_guard guard(mutex_);
        // A full pool gives up its longest idle client rather than the one that just spoke.
        if (entries_.size() >= limit_ && !entries_.empty())
            refused.emplace_back(remove(entries_.begin()), true);
        const uint64_t ticket = next_ticket_++;
        // Armed under the lock: an event that comes at once must find its ticket listed.
        if (!watch(*connection, ticket)) {
            refused.emplace_back(std::move(connection), true);
        } else {
            deadlines_.emplace(deadline, ticket);
            entries_.emplace(ticket, Entry{std::move(connection), now, deadline});
            if (deadline < wake_at_) {
                wake_at_ = deadline;
                wake = true;
            }
        }
    }
    // From here the record belongs to the pool thread: it may already be back with a worker.
    if (!refused.empty()) performance_log().threading_error.add(hand_back(refused));
    if (wake) wakeup();
}

bool ClientPool::watch(ClientConnection& connection, uint64_t ticket) {
    const int fd = connection.client->fd();
    epoll_event event{};
    event.events = kWatched;
    event.data.u64 = ticket;
    // A connection parked before is still registered, disarmed when its event fired; closing
    // the descriptor is what unregisters it. The other call covers a guess gone stale.
    const int first = connection.pool_watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    bool armed = epoll_ctl(epoll_.get(), first, fd, &event) == 0;
    if (!armed && (errno == ENOENT || errno == EEXIST))
        armed = epoll_ctl(epoll_.get(), first == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd,
                          &event) == 0;
    connection.pool_watched = armed;
    return armed;
}

void ClientPool::wakeup() {
    // One byte stands for any number of wake-ups until the pool thread reads it.
    if (wake_pending_.exchange(true)) return;
    const char zero = 0;
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    [[maybe_unused]] ssize_t n = write(wake_write_.get(), &zero, 1);
}

int ClientPool::wait_ms(Clock::time_point now) {
    std::lock_guard guard(mutex_);
    performance_log().clients_in_pool.set(entries_.size());
    if (deadlines_.empty()) {
        wake_at_ = now + std::chrono::milliseconds(kEmptyWaitMs);
        return kEmptyWaitMs;
    }
    wake_at_ = std::min(deadlines_.begin()->first, now + std::chrono::milliseconds(kEmptyWaitMs));
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake_at_ - now).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, kEmptyWaitMs));
}

void ClientPool::read_wakepipe() {
    wake_pending_ = false;
    std::array<char, 64> bytes;
    ssize_t n = read(wake_read_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
        putlog(LOG_ERRORS | LOG_NETWORK, clientpool_texts::kWakepipeRead, "Poll", errno,
               strerror(errno));
        putlog(LOG_NETWORK, clientpool_texts::kUnstable);
        return;
    }
    if (options().loglevel & LOG_DEBUG)
        putlog(LOG_DEBUG | LOG_NETWORK, clientpool_texts::kWakeup, size(),
               static_cast<int>(std::max<ssize_t>(n, 0)));
}

int ClientPool::hand_back(Ready& ready) {
    int thread_errors = 0;
    for (auto& [connection, failed] : ready) {
        if (failed) connection->client->set_failed();
        // add_new_connection closes the connection itself when no worker can take it.
        if (add_new_connection(std::move(connection)) < 0) ++thread_errors;
    }
    ready.clear();
    return thread_errors;
}

void ClientPool::take_events(const epoll_event* events, int count, Ready& ready) {
    std::lock_guard guard(mutex_);
    for (int i = 0; i < count; ++i) {
        const uint64_t ticket = events[i].data.u64;
        if (ticket == kWakeTicket) continue;
        auto it = entries_.find(ticket);
        if (it == entries_.end()) continue;  // cleaned or evicted since epoll saw it
        const uint32_t what = events[i].events;
        // Readable with nothing to read: the client closed its side. Only a hang-up of its
        // sending side can mean that, so a plain readable event costs no further call.
        bool gone = (what & (EPOLLERR | EPOLLHUP)) != 0;
        if (!gone && (what & EPOLLRDHUP))
            gone = net_get_unread(it->second.connection->client->fd()) <= 0;
        ready.emplace_back(remove(it, true), gone);
    }
}

void ClientPool::take_expired(Clock::time_point now, Ready& ready) {
    std::lock_guard guard(mutex_);
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        auto it = entries_.find(deadlines_.begin()->second);
        FRELLA_ASSERT(it != entries_.end());
        ready.emplace_back(remove(it), true);
    }
}

void ClientPool::poll_once() {
    std::array<epoll_event, kEventsMax> events;
    const int timeout = wait_ms(Clock::now());
    const int count = epoll_wait(epoll_.get(), events.data(), kEventsMax, timeout);
    if (count < 0) {
        if (errno != EINTR) {
            putlog(LOG_ERRORS | LOG_NETWORK, clientpool_texts::kPollFailed, "Poll", errno,
                   strerror(errno));
            fd_failure();
        }
        return;
    }
    for (int i = 0; i < count; ++i)
        if (events[i].data.u64 == kWakeTicket) read_wakepipe();
    Ready ready;
    take_events(events.data(), count, ready);
    take_expired(Clock::now(), ready);
    if (int thread_errors = hand_back(ready); thread_errors > 0)
        performance_log().threading_error.add(thread_errors);
}

void ClientPool::run() {
    for (;;) poll_once();
}

void ClientPool::clean() {
    putlog(LOG_DEBUG | LOG_NETWORK, clientpool_texts::kLoadShedding);
    Ready ready;
    {
        std::lock_guard guard(mutex_);
        while (!entries_.empty()) ready.emplace_back(remove(entries_.begin()), true);
    }
    hand_back(ready);
    wakeup();
}

void ClientPool::set_limit(size_t most) {
    std::lock_guard guard(mutex_);
    limit_ = most == 0 ? kClientPoolMax : most;
}

std::vector<ClientPoolInfo> ClientPool::snapshot() {
    std::vector<ClientPoolInfo> rows;
    std::lock_guard guard(mutex_);
    auto now = Clock::now();
    rows.reserve(entries_.size());
    for (const auto& [ticket, entry] : entries_) {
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
    std::lock_guard guard(mutex_);
    return entries_.size();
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
