// The server pool: idle keep-alive server connections kept for reuse across clients, bounded
// in number, aged out by a cleaner thread, and checked for a server's close before reuse.
#include "upstream/serverpool.h"

#include <poll.h>

#include <algorithm>
#include <iterator>
#include <thread>

#include "config/general.h"
#include "http/header_strings.h"
#include "logging/log.h"
#include "net/filebuf.h"
#include "net/network.h"
#include "net/socket.h"
#include "runtime/options.h"
#include "runtime/text.h"
#include "stats/performance_log.h"
#include "stats/stats.h"
#include "upstream/serverpool_texts.h"

using header_strings::iequals;

namespace {

/// Longest pause of the cleaner: an entry outlives its idle time by at most this much.
constexpr int kCleanerPauseMax = 10;

bool debugging() {
    return (options().loglevel & LOG_DEBUG) != 0;
}

const char* owner_word(uint32_t owner) {
    return owner == kServerPoolCommon ? "common" : "private";
}

bool credentials_agree(const ServerPoolKey& entry, const ServerPoolKey& want) {
    if (!want.user.empty())
        return entry.user == want.user && !want.password.empty() && entry.password == want.password;
    if (!entry.user.empty()) return false;
    return want.password.empty() || entry.password.empty() || entry.password == want.password;
}

bool same_server(const ServerPoolKey& entry, const ServerPoolKey& want) {
    return entry.port == want.port && iequals(entry.host, want.host) &&
           iequals(entry.protocol, want.protocol) && iequals(entry.route, want.route) &&
           credentials_agree(entry, want);
}

/// What the log shows of a URL credential: the log keeps neither user nor password.
const char* masked(const std::string& credential) {
    return credential.empty() ? "" : serverpool_texts::kMasked;
}

void log_share(bool hit, const ServerPoolKey& key, uint32_t owner) {
    if (!debugging()) return;
    if (hit)
        putlog(LOG_DEBUG | LOG_NETWORK, serverpool_texts::kHit, owner_word(owner),
               key.protocol.c_str(), masked(key.user), key.host.c_str(), key.port);
    else
        putlog(LOG_DEBUG | LOG_NETWORK, serverpool_texts::kMiss, owner_word(owner),
               key.protocol.c_str(), masked(key.user), key.host.c_str(), key.port);
}

/// Closes a socket that will not be used again without flushing anything to its peer.
void discard(std::unique_ptr<Socket> socket) {
    if (!socket) return;
    socket->set_failed();
    socket.reset();
}

}  // namespace

bool serverpool_quiet(const Socket& socket) {
    if (socket.failed() || socket.read_length() > 0) return false;
    pollfd probe{socket.fd(), POLLIN | POLLRDHUP, 0};
    return ::poll(&probe, 1, 0) == 0;
}

ServerPool::~ServerPool() {
    std::lock_guard guard(mutex_);
    for (Entry& entry : entries_) discard(std::move(entry.socket));
}

void ServerPool::set_limits(const Limits& limits) {
    std::lock_guard guard(mutex_);
    fixed_limits_ = true;
    limits_ = limits;
}

ServerPool::Limits ServerPool::limits() const {
    if (fixed_limits_ || general_ == nullptr) return limits_;
    return {general_->poolsize_get(), general_->pooltimeout_get()};
}

ServerPool::Entries::iterator ServerPool::match(const ServerPoolKey& key, uint32_t owner) {
    // Newest first: the connection idle the shortest time is the one the server is least
    // likely to be closing, and the oldest are left to run out their pool time.
    auto chosen = entries_.rend();
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->owner != owner && it->owner != kServerPoolCommon) continue;
        if (!same_server(it->key, key)) continue;
        if (chosen == entries_.rend()) chosen = it;
        // A private connection of the asking client carries its login: it goes first.
        if (it->owner == owner) {
            chosen = it;
            break;
        }
    }
    return chosen == entries_.rend() ? entries_.end() : std::prev(chosen.base());
}

ServerPoolTake ServerPool::find(const ServerPoolKey& key, uint32_t owner) {
    for (;;) {
        ServerPoolTake taken;
        {
            std::lock_guard guard(mutex_);
            auto it = match(key, owner);
            if (it == entries_.end()) break;
            taken.socket = std::move(it->socket);
            taken.owner = it->owner;
            entries_.erase(it);
            performance_log().connection_pool_size.set(entries_.size());
        }
        // Checked outside the lock: the entry is already ours, nobody else can reach it.
        if (!serverpool_quiet(*taken.socket)) {
            putlog(LOG_WARNINGS | LOG_NETWORK, "%s", serverpool_texts::kDead);
            net_linger_off(taken.socket->fd());
            discard(std::move(taken.socket));
            continue;
        }
        performance_log().connection_pool_hit.add(1);
        taken.socket->clear(0);
        taken.socket->clear(1);
        statincr_share("connection pool", true);
        log_share(true, key, taken.owner);
        return taken;
    }
    statincr_share("connection pool", false);
    log_share(false, key, owner);
    return {};
}

void ServerPool::add(std::unique_ptr<Socket> socket, const ServerPoolKey& key, uint32_t owner) {
    if (!socket) return;
    if (debugging())
        putlog(LOG_DEBUG | LOG_NETWORK, serverpool_texts::kAdding, owner_word(owner),
               static_cast<int>(owner), key.host.c_str(), key.port);
    // Bytes still queued would be taken for part of the next request or its answer.
    const bool clean =
        socket->read_length() == 0 && socket->write_length() == 0 && !socket->frozen();
    socket->clear(0);
    socket->clear(1);
    socket->report_counters();
    close_my_tunnel(owner);
    if (socket->failed() || !clean) {
        discard(std::move(socket));
        return;
    }
    const Limits limit = limits();
    if (limit.poolsize <= 0) {
        discard(std::move(socket));
        return;
    }
    std::unique_ptr<Socket> dropped;
    bool warn = false;
    int size = 0;
    {
        std::lock_guard guard(mutex_);
        size = static_cast<int>(entries_.size());
        if (size >= limit.poolsize && !entries_.empty()) {
            dropped = std::move(entries_.front().socket);
            entries_.pop_front();
            if (size != warn_level_) {
                warn_level_ = size;
                warn = true;
            }
        }
        entries_.push_back({std::move(socket), Clock::now(), key, owner});
        performance_log().connection_pool_size.set(entries_.size());
    }
    discard(std::move(dropped));
    // The warning names the server, never the credentials of the URL.
    if (warn)
        putlog(0, serverpool_texts::kInadequate, size, key.protocol.c_str(), masked(key.user),
               masked(key.password), key.host.c_str(), key.port);
}

int ServerPool::close_my_tunnel(uint32_t owner) {
    if (owner == kServerPoolCommon) return 0;
    std::vector<std::unique_ptr<Socket>> closing;
    {
        std::lock_guard guard(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->owner != owner) {
                ++it;
                continue;
            }
            closing.push_back(std::move(it->socket));
            it = entries_.erase(it);
        }
        performance_log().connection_pool_size.set(entries_.size());
    }
    for (auto& socket : closing) discard(std::move(socket));
    return static_cast<int>(closing.size());
}

void ServerPool::clean(bool force) {
    const Limits limit = limits();
    const auto now = Clock::now();
    const auto idle = std::chrono::seconds(std::max(limit.pooltimeout, 0));
    std::vector<std::unique_ptr<Socket>> closing;
    int walked = 0;
    {
        std::lock_guard guard(mutex_);
        walked = static_cast<int>(entries_.size());
        performance_log().connection_pool_size.set(entries_.size());
        if (entries_.empty()) {
            warn_level_ = 0;
            return;
        }
        int position = 0;
        for (auto it = entries_.begin(); it != entries_.end(); ++position) {
            // A private connection lives as long as its client connection.
            const bool keep = it->owner != kServerPoolCommon ||
                              (!force && it->parked + idle > now && position < limit.poolsize &&
                               serverpool_quiet(*it->socket));
            if (keep) {
                ++it;
                continue;
            }
            closing.push_back(std::move(it->socket));
            it = entries_.erase(it);
        }
        warn_level_ = 0;
    }
    for (auto& socket : closing) discard(std::move(socket));
    if (debugging())
        putlog(LOG_DEBUG, serverpool_texts::kDeleted, static_cast<int>(closing.size()), walked);
}

void ServerPool::run_cleaner() {
    for (;;) {
        // A short idle time is honoured within itself, not within the longest pause.
        const int pause = std::clamp(limits().pooltimeout, 1, kCleanerPauseMax);
        std::this_thread::sleep_for(std::chrono::seconds(pause));
        clean(false);
    }
}

std::vector<ServerPoolInfo> ServerPool::snapshot() {
    std::vector<ServerPoolInfo> rows;
    std::lock_guard guard(mutex_);
    const auto now = Clock::now();
    for (const Entry& entry : entries_)
        rows.push_back(
            {entry.owner, entry.key.protocol, entry.key.host, entry.key.user, entry.key.port,
             std::chrono::duration_cast<std::chrono::seconds>(now - entry.parked).count()});
    return rows;
}

void ServerPool::show_connections(Filebuf& buffer) {
    buffer.add(serverpool_texts::kTableStart);
    buffer.add(serverpool_texts::kTableTitle);
    buffer.add(serverpool_texts::kTableHead);
    bool even = true;
    for (const ServerPoolInfo& row : snapshot()) {
        std::string owner = row.owner == kServerPoolCommon ? "common" : std::to_string(row.owner);
        buffer.addf(serverpool_texts::kTableRow, even ? "listeven" : "listodd", owner.c_str(),
                    string_to_html(row.protocol).c_str(), string_to_html(row.host).c_str(),
                    row.port, string_to_html(row.user).c_str(), static_cast<int>(row.idle));
        even = !even;
    }
    buffer.add(serverpool_texts::kTableEnd);
}

size_t ServerPool::size() {
    std::lock_guard guard(mutex_);
    return entries_.size();
}

ServerPool& serverpool_global() {
    // Lives for the whole process: its cleaner never ends, so it is never destroyed.
    static ServerPool* pool = new ServerPool();
    return *pool;
}

void serverpool_clean(void*) {
    serverpool_global().run_cleaner();
}

void server_pool_failure() {
    putlog(LOG_ERRORS | LOG_NETWORK, "%s", serverpool_texts::kFlushing);
    serverpool_global().clean(true);
}
