// The listening sockets and the accept loop's wait: the table of listeners (reopened from the
// configured addresses on reload), the back-off when descriptors run out, and the caps on
// client connections in total and per client address.
#include "net/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "logging/log.h"
#include "net/listener_texts.h"
#include "net/network.h"
#include "process/descriptors.h"
#include "runtime/errors.h"
#include "runtime/options.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/// The first rest of the listeners when descriptors run out, and the longest; each rest in a
/// burst doubles the one before.
constexpr milliseconds kFirstRest{50};
constexpr milliseconds kLongestRest{1000};
/// Descriptors that run out again within this time of the last shortage continue its burst,
/// so a proxy hovering at its limit says so once, not once per connection that ends.
constexpr std::chrono::seconds kBurstGap{10};

struct ListenSlot {
    UniqueFd fd;
    int port = 0;
    std::string address;  ///< as configured
    std::string bound;    ///< the address bound, for telling what a reload changes
};

/// The listening table. The accept loop polls copies of its descriptors; a change takes the
/// lock, moves the generation on and wakes the loop, which then throws away what its poll saw
/// instead of accepting on a descriptor that was closed (and perhaps reused) meanwhile. The lock
/// is recursive because the assertion path may close the listeners from inside the accept loop.
struct ListenTable {
    std::recursive_mutex lock;
    std::vector<ListenSlot> slots;  ///< at most NET_LISTEN_SLOTS, in listening order
    uint64_t generation = 0;
};

/// Running out of descriptors. A burst lasts from the first EMFILE/ENFILE until none came for
/// kBurstGap. After each shortage the listeners rest: the accept loop waits only for its
/// wake-up pipe, which the end of a connection writes to, or for the rest to pass. Guarded by
/// the table's lock.
struct Exhaustion {
    bool in_burst = false;
    bool resumed = false;  ///< a client was accepted since the burst began (and it was said)
    uint64_t closed = 0;   ///< waiting clients closed with the spare descriptor
    Clock::time_point last_short{};
    milliseconds rest{0};
    Clock::time_point rest_until{};
    UniqueFd spare;  ///< given up for one accept-and-close, then taken again
};

/// What wakes the accept loop's poll besides the listeners.
struct AcceptWake {
    UniqueFd read, write;
    std::atomic<bool> resting{false};  ///< the listeners rest: ends of connections wake the loop
};

struct Admissions {
    std::mutex lock;
    std::unordered_map<std::string, int64_t> per_address;
    int64_t total = 0;
    int64_t peak = 0;         ///< the highest total since net_connections_peak() last asked
    ConnectionLimits limits;  ///< in force; 0: no cap
};

/// Refusals by the caps are logged at most once a second. Touched by the accept loop only.
struct RefusalLog {
    Clock::time_point last{};
    uint64_t unlogged = 0;
};

ListenTable& listen_table() {
    static ListenTable table;
    return table;
}
Exhaustion& exhaustion() {
    static Exhaustion state;
    return state;
}
AcceptWake& accept_wake() {
    static AcceptWake wake;
    return wake;
}
Admissions& admissions() {
    static Admissions state;
    return state;
}
RefusalLog& refusal_log() {
    static RefusalLog log;
    return log;
}

UniqueFd spare_open() {
    return UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
}

int read_somaxconn() {
    FILE* file = fopen("/proc/sys/net/core/somaxconn", "r");
    if (!file) return 25;
    unsigned value = 0;
    bool read = fscanf(file, "%u", &value) == 1;
    fclose(file);
    if (!read) value = 25;
    putlog(read ? LOG_NETWORK : LOG_ERRORS, listener_texts::kSomaxconn, static_cast<int>(value));
    return static_cast<int>(value);
}

/// The address a listener binds for an address text: every IPv4 address for empty or
/// unparsable text.
NetAddress bound_address(const std::string& text, int port) {
    std::optional<NetAddress> address = net_address(text, port);
    return address ? *address : *net_address("0.0.0.0", port);
}

const char* shown_address(const std::string& address) {
    return address.empty() ? "0.0.0.0" : address.c_str();
}

/// Binds and listens; an IPv6 wildcard takes IPv4 clients too where the system allows it, and
/// its own family only when an IPv4 listener already holds the port.
bool bind_listen(int fd, const NetAddress& address, int backlog) {
    if (address.family() == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address.get());
        bool wildcard = IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr);
        int only = wildcard ? 0 : 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        if (wildcard && bind(fd, address.get(), address.length) != 0) {
            only = 1;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        } else if (wildcard) {
            return listen(fd, backlog) == 0;
        }
    }
    return bind(fd, address.get(), address.length) == 0 && listen(fd, backlog) == 0;
}

/// Opens one listening socket; none when it cannot be bound (logged when `report`).
std::optional<ListenSlot> listen_open(int port, const std::string& address, bool report) {
    int backlog = std::min(read_somaxconn(), options().maxthreads);
    putlog(LOG_NETWORK, listener_texts::kListenQueue, backlog);
    NetAddress bound = bound_address(address, port);
    // Non-blocking, so an accept after a client gave up waiting cannot hold the accept loop;
    // the accepted sockets do not inherit it.
    UniqueFd fd = s_socket(bound.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd) {
        net_tune_listener(fd.get());
        if (bind_listen(fd.get(), bound, backlog)) {
            putlog(LOG_NETWORK, listener_texts::kListening, shown_address(address), port);
            return ListenSlot{std::move(fd), port, address, net_address_text(bound.get())};
        }
    }
    if (report)
        putlog(LOG_ERRORS | LOG_NETWORK, listener_texts::kBindFailed, shown_address(address), port);
    return std::nullopt;
}

/// The table changed: polls that began before now must not accept.
void table_changed(ListenTable& table) {
    ++table.generation;
    net_accept_wakeup();
}

void wake_drain() {
    char sink[64];
    while (read(accept_wake().read.get(), sink, sizeof sink) > 0) {
    }
}

int64_t auto_total_limit() {
    rlimit limit{};
    rlim_t files = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) files = limit.rlim_cur;
    files = std::min<rlim_t>(files, rlim_t{1} << 24);
    // A client needs its own descriptor and one towards its server, and a transfer may add a
    // pipe; the reserve is for the logs, the listeners, the pools and the files opened on the
    // way.
    auto total = static_cast<int64_t>(files);
    int64_t reserve = std::min<int64_t>(64, total / 4);
    return std::max<int64_t>(1, (total - reserve) / 3);
}

/// Descriptors ran out while accepting on listen_fd: says so once per burst (emptying the
/// client pool), closes one waiting client with the spare descriptor and rests the listeners.
void descriptors_exhausted(int listen_fd) {
    Exhaustion& state = exhaustion();
    auto now = Clock::now();
    if (!state.in_burst || now - state.last_short >= kBurstGap) {
        state.in_burst = true;
        state.resumed = false;
        state.closed = 0;
        state.rest = kFirstRest;
        putlog(LOG_ERRORS | LOG_NETWORK, listener_texts::kOutOfDescriptors,
               static_cast<long long>(net_connections()));
        fd_failure();
    } else {
        state.rest = std::min(state.rest * 2, kLongestRest);
    }
    state.last_short = now;
    // A client left in the queue would wait for a descriptor that may not come soon; closing
    // it tells it at once.
    if (state.spare) {
        state.spare.reset();
        UniqueFd waiting(accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (waiting) ++state.closed;
        waiting.reset();
        state.spare = spare_open();
    }
    state.rest_until = Clock::now() + state.rest;
    accept_wake().resting.store(true);
}

/// A client accepted: the first one of a burst says that accepting goes on.
void descriptors_back() {
    Exhaustion& state = exhaustion();
    if (!state.spare) state.spare = spare_open();
    if (!state.in_burst || state.resumed) return;
    state.resumed = true;
    putlog(LOG_ERRORS | LOG_NETWORK, listener_texts::kAcceptResumed,
           static_cast<unsigned long long>(state.closed));
}

void refusal_note(const std::string& ip) {
    RefusalLog& log = refusal_log();
    auto now = Clock::now();
    if (log.last != Clock::time_point{} && now - log.last < std::chrono::seconds(1)) {
        ++log.unlogged;
        return;
    }
    ConnectionLimits limits = net_limits();
    auto unlogged = static_cast<unsigned long long>(log.unlogged);
    if (limits.total > 0 && net_connections() >= limits.total)
        putlog(LOG_ERRORS | LOG_NETWORK, listener_texts::kRefusedTotal, ip.c_str(),
               static_cast<long long>(net_connections()), unlogged);
    else
        putlog(LOG_ERRORS | LOG_NETWORK, listener_texts::kRefusedAddress, ip.c_str(),
               static_cast<long long>(net_connections_from(ip)), unlogged);
    log.last = now;
    log.unlogged = 0;
}

/// Accepts one client on a readable listener; none when accepting failed or a cap refused it.
std::optional<AcceptedClient> accept_one(const ListenSlot& slot) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    UniqueFd fd =
        s_accept(slot.fd.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (!fd) {
        int e = errno;
        if (e == EMFILE || e == ENFILE)
            descriptors_exhausted(slot.fd.get());
        else if (e != ENOTSOCK && e != EAGAIN && e != EWOULDBLOCK && e != EINTR &&
                 e != ECONNABORTED)
            putlog(LOG_ERRORS | LOG_NETWORK, listener_texts::kAcceptFailed, e, wsa_strerror(e),
                   "net_accept");
        return std::nullopt;
    }
    descriptors_back();
    AcceptedClient client;
    client.ip = net_address_text(reinterpret_cast<const sockaddr*>(&peer));
    if (client.ip.empty()) {
        putlog(LOG_ERRORS | LOG_NETWORK, listener_texts::kClientIp);
        return std::nullopt;
    }
    // Refused before it costs a worker thread or more descriptors.
    client.ticket = ConnectionTicket::admit(client.ip);
    if (!client.ticket.held()) {
        refusal_note(client.ip);
        return std::nullopt;
    }
    sockaddr_storage local{};
    length = sizeof local;
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        int e = errno;
        putlog(LOG_ERRORS | LOG_NETWORK, listener_texts::kGetsockname, e, wsa_strerror(e),
               "net_accept");
        return std::nullopt;
    }
    client.interface = net_address_text(reinterpret_cast<const sockaddr*>(&local));
    if (client.interface.empty()) {
        putlog(LOG_ERRORS | LOG_NETWORK, listener_texts::kInterfaceIp);
        return std::nullopt;
    }
    client.port = slot.port;
    client.fd = std::move(fd);
    return client;
}

/// Milliseconds from now until `until` (rounded up), -1 for the far future.
int wait_ms(Clock::time_point until) {
    if (until == Clock::time_point::max()) return -1;
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count() + 1;
    return static_cast<int>(std::clamp<int64_t>(left, 0, 24 * 3600 * 1000));
}

}  // namespace

void net_init() {
    ListenTable& table = listen_table();
    std::lock_guard guard(table.lock);
    table.slots.clear();
    AcceptWake& wake = accept_wake();
    if (!wake.read) {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            wake.read.reset(fds[0]);
            wake.write.reset(fds[1]);
        }
    }
    wake.resting.store(false);
    Exhaustion& state = exhaustion();
    state.in_burst = false;
    if (!state.spare) state.spare = spare_open();
    table_changed(table);
}

int net_listen(int port, const std::string& address) {
    ListenTable& table = listen_table();
    std::lock_guard guard(table.lock);
    if (table.slots.size() >= NET_LISTEN_SLOTS) {
        putlog(LOG_ERRORS | LOG_NETWORK, listener_texts::kBindFailed, shown_address(address), port);
        return -1;
    }
    std::optional<ListenSlot> slot = listen_open(port, address, true);
    if (!slot) return -1;
    table.slots.push_back(std::move(*slot));
    table_changed(table);
    return static_cast<int>(table.slots.size()) - 1;
}

void net_listen_closeall() {
    ListenTable& table = listen_table();
    std::lock_guard guard(table.lock);
    table.slots.clear();
    table_changed(table);
}

int net_listen_count() {
    ListenTable& table = listen_table();
    std::lock_guard guard(table.lock);
    return static_cast<int>(table.slots.size());
}

namespace {

/// The bound addresses of the listeners with this port, copied under the table's lock.
std::vector<std::string> listeners_on(int port) {
    ListenTable& table = listen_table();
    std::lock_guard guard(table.lock);
    std::vector<std::string> bound;
    for (const ListenSlot& slot : table.slots)
        if (slot.port == port) bound.push_back(slot.bound);
    return bound;
}

/// Whether address (canonical text) belongs to this host: loopback, or an address of a local
/// interface.
bool address_is_local(const NetAddress& address, const std::string& text) {
    if (address.family() == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address.get());
        if ((ntohl(v4->sin_addr.s_addr) >> 24) == 127) return true;
    } else if (IN6_IS_ADDR_LOOPBACK(
                   &reinterpret_cast<const sockaddr_in6*>(address.get())->sin6_addr)) {
        return true;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next)
        if (i->ifa_addr != nullptr &&
            (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6))
            found = net_address_text(i->ifa_addr) == text;
    freeifaddrs(list);
    return found;
}

}  // namespace

bool net_listen_has_port(int port) {
    // Asked for every forwarded request: looked up in place, nothing copied.
    ListenTable& table = listen_table();
    std::lock_guard guard(table.lock);
    for (const ListenSlot& slot : table.slots)
        if (slot.port == port) return true;
    return false;
}

bool net_listen_reaches(std::string_view address, int port) {
    std::vector<std::string> bound = listeners_on(port);
    if (bound.empty()) return false;
    std::optional<NetAddress> parsed = net_address(address, port);
    if (!parsed) return false;
    // A connection to the unspecified address reaches the loopback one.
    std::string text = net_address_text(parsed->get());
    if (text == "0.0.0.0") text = "127.0.0.1";
    if (text == "::") text = "::1";
    parsed = net_address(text, port);
    if (!parsed) return false;
    const bool v4 = parsed->family() == AF_INET;
    bool wildcard = false;
    for (const std::string& b : bound) {
        if (b == text) return true;
        // An IPv6 wildcard listener takes IPv4 clients too where the system allows it.
        wildcard |= b == "::" || (b == "0.0.0.0" && v4);
    }
    return wildcard && address_is_local(*parsed, text);
}

int net_listen_reload(const std::vector<ListenAddress>& wanted) {
    ListenTable& table = listen_table();
    std::lock_guard guard(table.lock);
    std::vector<bool> kept(table.slots.size(), false);
    std::vector<std::optional<ListenSlot>> next(wanted.size());
    bool any = false;
    for (size_t w = 0; w < wanted.size(); ++w) {
        std::string bound =
            net_address_text(bound_address(wanted[w].address, wanted[w].port).get());
        for (size_t i = 0; i < table.slots.size(); ++i) {
            ListenSlot& slot = table.slots[i];
            if (kept[i] || slot.port != wanted[w].port || slot.bound != bound) continue;
            kept[i] = true;
            next[w] = std::move(slot);
            break;
        }
        // A new address whose port an old listener still holds is tried again below, once
        // the old ones are closed.
        if (!next[w]) next[w] = listen_open(wanted[w].port, wanted[w].address, false);
        any |= next[w].has_value();
    }
    if (!any) {
        putlog(LOG_ERRORS | LOG_NETWORK, listener_texts::kListenKept);
        return static_cast<int>(table.slots.size());
    }
    for (size_t i = 0; i < table.slots.size(); ++i) {
        if (kept[i]) continue;
        putlog(LOG_NETWORK, listener_texts::kListenClosed, shown_address(table.slots[i].address),
               table.slots[i].port);
        table.slots[i].fd.reset();
    }
    table.slots.clear();
    for (size_t w = 0; w < wanted.size(); ++w) {
        if (!next[w]) next[w] = listen_open(wanted[w].port, wanted[w].address, true);
        if (!next[w]) continue;
        if (table.slots.size() >= NET_LISTEN_SLOTS) {
            putlog(LOG_ERRORS | LOG_NETWORK, listener_texts::kBindFailed,
                   shown_address(wanted[w].address), wanted[w].port);
            continue;
        }
        table.slots.push_back(std::move(*next[w]));
    }
    table_changed(table);
    return static_cast<int>(table.slots.size());
}

std::optional<AcceptedClient> net_accept_client(int timeout) {
    ListenTable& table = listen_table();
    AcceptWake& wake = accept_wake();
    Clock::time_point deadline =
        timeout < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::seconds(timeout);
    std::vector<pollfd> set;
    for (;;) {
        uint64_t generation = 0;
        Clock::time_point until = deadline;
        bool resting = wake.resting.load();
        {
            std::lock_guard guard(table.lock);
            generation = table.generation;
            set.assign(1, pollfd{wake.read.get(), POLLIN, 0});
            if (resting)
                until = std::min(until, exhaustion().rest_until);
            else
                for (const ListenSlot& slot : table.slots)
                    set.push_back(pollfd{slot.fd.get(), POLLIN, 0});
        }
        int rc = poll(set.data(), set.size(), wait_ms(until));
        if (rc < 0 && errno != EINTR) return std::nullopt;
        bool woken = rc > 0 && (set[0].revents & POLLIN);
        if (woken) wake_drain();
        if (resting) {
            // A connection that ended (or a change of the table) may have given a descriptor
            // back; so may time.
            std::lock_guard guard(table.lock);
            if (woken || Clock::now() >= exhaustion().rest_until) wake.resting.store(false);
        } else if (rc > 0) {
            std::lock_guard guard(table.lock);
            if (table.generation == generation) {
                for (size_t i = 1; i < set.size() && !wake.resting.load(); ++i) {
                    if (!(set[i].revents & POLLIN)) continue;
                    if (auto client = accept_one(table.slots[i - 1])) return client;
                }
            }
        }
        if (Clock::now() >= deadline) return std::nullopt;
    }
}

void net_accept_wakeup() {
    const UniqueFd& out = accept_wake().write;
    if (!out) return;
    char byte = 1;
    ssize_t ignored = write(out.get(), &byte, 1);  // a full pipe wakes the loop all the same
    (void)ignored;
}

// ---- the caps ----

void net_limits_set(const ConnectionLimits& wanted) {
    ConnectionLimits limits;
    limits.total = wanted.total > 0 ? wanted.total : auto_total_limit();
    // One address may take half the places unless told otherwise, so a single host cannot
    // shut every other client out.
    limits.per_address =
        wanted.per_address > 0 ? wanted.per_address : std::max<int64_t>(1, limits.total / 2);
    {
        std::lock_guard guard(admissions().lock);
        admissions().limits = limits;
    }
    putlog(LOG_NETWORK, listener_texts::kLimits, static_cast<long long>(limits.total),
           static_cast<long long>(limits.per_address));
}

ConnectionLimits net_limits() {
    std::lock_guard guard(admissions().lock);
    return admissions().limits;
}

int64_t net_connections() {
    std::lock_guard guard(admissions().lock);
    return admissions().total;
}

int64_t net_connections_peak() {
    Admissions& state = admissions();
    std::lock_guard guard(state.lock);
    const int64_t peak = std::max(state.peak, state.total);
    state.peak = state.total;
    return peak;
}

int64_t net_connections_from(const std::string& address) {
    Admissions& state = admissions();
    std::lock_guard guard(state.lock);
    auto it = state.per_address.find(address);
    return it == state.per_address.end() ? 0 : it->second;
}

ConnectionTicket ConnectionTicket::admit(const std::string& address) {
    Admissions& state = admissions();
    std::lock_guard guard(state.lock);
    if (state.limits.total > 0 && state.total >= state.limits.total) return {};
    auto it = state.per_address.find(address);
    int64_t from = it == state.per_address.end() ? 0 : it->second;
    if (state.limits.per_address > 0 && from >= state.limits.per_address) return {};
    ++state.per_address[address];
    ++state.total;
    state.peak = std::max(state.peak, state.total);
    ConnectionTicket ticket;
    ticket.address_ = address;
    ticket.held_ = true;
    return ticket;
}

void ConnectionTicket::release() {
    if (!held_) return;
    held_ = false;
    {
        Admissions& state = admissions();
        std::lock_guard guard(state.lock);
        --state.total;
        auto it = state.per_address.find(address_);
        if (it != state.per_address.end() && --it->second <= 0) state.per_address.erase(it);
    }
    if (accept_wake().resting.load()) net_accept_wakeup();
}

ConnectionTicket::~ConnectionTicket() {
    release();
}

ConnectionTicket::ConnectionTicket(ConnectionTicket&& other) noexcept
    : address_(std::move(other.address_)), held_(other.held_) {
    other.held_ = false;
}

ConnectionTicket& ConnectionTicket::operator=(ConnectionTicket&& other) noexcept {
    if (this != &other) {
        release();
        address_ = std::move(other.address_);
        held_ = other.held_;
        other.held_ = false;
    }
    return *this;
}
