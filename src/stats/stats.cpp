// Statistics registries.
#include "stats/stats.h"

#include <sys/time.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "runtime/assert.h"
#include "runtime/text.h"
#include "stats/stats_texts.h"
#include "stats/system_figures.h"

namespace {

// Microseconds since the epoch. It stamps updated_us, which PruneMode::Oldest compares.
int64_t now_us() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

/// A whole percentage of total, without overflow whatever the counts.
int share_percent(uint64_t count, uint64_t total) {
    // An empty total gives 0 instead of a division by zero. The 128-bit product keeps count × 100
    // from overflowing: count 3 of total 8 gives 300 / 8 = 37.
    if (total == 0) return 0;
    return static_cast<int>(static_cast<unsigned __int128>(count) * 100 / total);
}

/// Adds n to a counter, stopping at the largest value rather than wrapping.
uint64_t saturating_add(std::atomic<uint64_t>& value, uint64_t n) {
    uint64_t old = value.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        // When the exchange fails, old is refreshed and the cap is worked out again. For example,
        // old UINT64_MAX-1 plus 5 gives UINT64_MAX.
        next = old > UINT64_MAX - n ? UINT64_MAX : old + n;
    } while (!value.compare_exchange_weak(old, next, std::memory_order_relaxed));
    return next;
}

/// Takes n from a counter, stopping at 0 rather than wrapping.
uint64_t saturating_sub(std::atomic<uint64_t>& value, uint64_t n) {
    uint64_t old = value.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        // For example, old 3 minus 5 gives 0, not a wrapped value.
        next = old > n ? old - n : 0;
    } while (!value.compare_exchange_weak(old, next, std::memory_order_relaxed));
    return next;
}

}  // namespace

// ---- StatGroup ----

StatGroup::StatGroup(std::string name, StatGroupType type) : name_(std::move(name)), type_(type) {}

// A linear search by exact name. It takes no lock itself: add, count and the dynamic branches hold
// lock_, while increment and decrement on groups that are not dynamic search without it.
StatGroup::Counter* StatGroup::find(std::string_view name) const {
    for (const auto& counter : counters_)
        if (counter->name == name) return counter.get();
    return nullptr;
}

// A duplicate name is ignored. Pruning first keeps a limited group below its limit after the new
// counter is added.
void StatGroup::add(std::string_view name, int flags) {
    std::lock_guard guard(lock_);
    if (find(name)) return;
    prune();
    auto counter = std::make_unique<Counter>();
    counter->flags = flags;
    counter->name = std::string(name);
    counters_.push_back(std::move(counter));
}

// A counter whose shown value comes from source at display time. Unlike the other add, this one
// does not prune.
void StatGroup::add(std::string_view name, std::function<uint64_t()> source, int flags) {
    std::lock_guard guard(lock_);
    if (find(name)) return;
    auto counter = std::make_unique<Counter>();
    counter->flags = flags | STAT_SOURCE;
    counter->name = std::string(name);
    counter->source = std::move(source);
    counters_.push_back(std::move(counter));
}

// A counter shown as the text its function returns. Its count is never displayed as a number.
void StatGroup::add_text(std::string_view name, std::function<std::string()> source) {
    std::lock_guard guard(lock_);
    if (find(name)) return;
    auto counter = std::make_unique<Counter>();
    counter->flags = STAT_TEXT | STAT_SOURCE;
    counter->name = std::string(name);
    counter->text = std::move(source);
    counters_.push_back(std::move(counter));
}

// Raises or lowers the counter and the group total together, in two separate atomic steps. A
// reader may briefly see them apart.
uint64_t StatGroup::change(Counter& counter, uint64_t n, bool up) {
    if (up) {
        saturating_add(total_, n);
        return saturating_add(counter.count, n);
    }
    // The total moves by what the counter really lost, so the two stay in step.
    uint64_t before = counter.count.load(std::memory_order_relaxed);
    uint64_t after = saturating_sub(counter.count, n);
    saturating_sub(total_, before > after ? before - after : 0);
    return after;
}

// Only existing counters are counted; an unknown name returns 0. Dynamic groups take lock_ because
// count and prune may add or erase counters there. They also stamp the update time that Oldest
// pruning uses.
uint64_t StatGroup::increment(std::string_view name, uint64_t n) {
    if (!is_dynamic()) {
        Counter* counter = find(name);
        return counter ? change(*counter, n, true) : 0;
    }
    std::lock_guard guard(lock_);
    Counter* counter = find(name);
    if (!counter) return 0;
    counter->updated_us = now_us();
    return change(*counter, n, true);
}

// The same as increment, but downward, stopping at 0.
uint64_t StatGroup::decrement(std::string_view name, uint64_t n) {
    if (!is_dynamic()) {
        Counter* counter = find(name);
        return counter ? change(*counter, n, false) : 0;
    }
    std::lock_guard guard(lock_);
    Counter* counter = find(name);
    if (!counter) return 0;
    counter->updated_us = now_us();
    return change(*counter, n, false);
}

// In a dynamic group, an unknown name gets a new STAT_NUMBER counter, pruning first. In any other
// group it falls back to increment, so unknown names are dropped.
uint64_t StatGroup::count(std::string_view name, uint64_t n) {
    if (!is_dynamic()) return increment(name, n);
    std::lock_guard guard(lock_);
    Counter* counter = find(name);
    if (!counter) {
        prune();
        auto added = std::make_unique<Counter>();
        added->flags = STAT_NUMBER;
        added->name = std::string(name);
        counter = added.get();
        counters_.push_back(std::move(added));
    }
    counter->updated_us = now_us();
    return change(*counter, n, true);
}

// A limit of 0 turns pruning off. A new limit acts on the next addition; counters already above it
// stay.
void StatGroup::limit(uint64_t limit, PruneMode mode) {
    std::lock_guard guard(lock_);
    limit_ = limit;
    prune_mode_ = mode;
}

void StatGroup::prune() {
    // Prunes when adding would bring the size to the limit. With limit 100 and 99 counters, one is
    // erased and the new one makes 99, so a group keeps at most limit − 1.
    if (limit_ == 0 || counters_.size() + 1 < limit_) return;
    auto victim = counters_.begin();
    for (auto it = counters_.begin(); it != counters_.end(); ++it) {
        // Smallest picks the lowest count and Oldest the least recent update. The first counter
        // wins among equals, since only a strictly better one replaces the victim.
        const bool better = prune_mode_ == PruneMode::Smallest
                                ? (*it)->count.load() < (*victim)->count.load()
                                : (*it)->updated_us < (*victim)->updated_us;
        if (better) victim = it;
    }
    // The erased counter's count stays in total_, so the shares of the remaining rows can add up
    // to less than 100%.
    counters_.erase(victim);
}

// Text counters return their function's result, or "" when there is none. Numbers come from the
// source when one is set, otherwise from the stored count. STAT_NUMBER is checked before
// STAT_SIZE.
std::string StatGroup::shown(const Counter& counter) const {
    if (counter.flags & STAT_TEXT) return counter.text ? counter.text() : std::string();
    const uint64_t value = (counter.flags & STAT_SOURCE) && counter.source
                               ? counter.source()
                               : counter.count.load(std::memory_order_relaxed);
    if (counter.flags & STAT_NUMBER) return std::to_string(value);
    if (counter.flags & STAT_SIZE) return filesize(static_cast<int64_t>(value));
    FRELLA_ASSERT(!"a counter is shown as a number, a size or a text");
    return {};
}

// A snapshot taken under lock_, with each counter's shown value computed, and source functions
// run, while the lock is held. row.count is always the stored count.
std::vector<StatRow> StatGroup::rows() const {
    std::vector<StatRow> out;
    std::lock_guard guard(lock_);
    out.reserve(counters_.size());
    for (const auto& counter : counters_) {
        StatRow row;
        row.name = counter->name;
        row.count = counter->count.load(std::memory_order_relaxed);
        row.value = shown(*counter);
        out.push_back(std::move(row));
    }
    return out;
}

// ---- Stats ----

StatGroup& Stats::add_group(std::string_view name, StatGroupType type) {
    // An existing name returns that group unchanged, and the type argument is then ignored.
    if (StatGroup* existing = group(name)) return *existing;
    groups_.push_back(std::make_unique<StatGroup>(std::string(name), type));
    return *groups_.back();
}

StatGroup* Stats::group(std::string_view name) const {
    for (const auto& group : groups_)
        if (group->name() == name) return group.get();
    return nullptr;
}

// This and the following forwarders do nothing, or return 0, when the group does not exist.
void Stats::limit(std::string_view group_name, uint64_t limit, PruneMode mode) {
    if (StatGroup* g = group(group_name)) g->limit(limit, mode);
}

void Stats::add_counter(std::string_view group_name, std::string_view name, int flags) {
    if (StatGroup* g = group(group_name)) g->add(name, flags);
}

uint64_t Stats::increment(std::string_view group_name, std::string_view name, uint64_t n) {
    StatGroup* g = group(group_name);
    return g ? g->increment(name, n) : 0;
}

uint64_t Stats::decrement(std::string_view group_name, std::string_view name, uint64_t n) {
    StatGroup* g = group(group_name);
    return g ? g->decrement(name, n) : 0;
}

uint64_t Stats::count(std::string_view group_name, std::string_view name, uint64_t n) {
    StatGroup* g = group(group_name);
    return g ? g->count(name, n) : 0;
}

// Appends one HTML table per group, with names escaped and row classes alternating from listeven.
// Shares rows show the count and its share of the group total: hit 30 of 40 gives "30 (75%)".
void Stats::display(std::string& page) const {
    char line[256];
    for (const auto& group : groups_) {
        page += stats_texts::kGroupHead1;
        page += string_to_html(group->name());
        page += stats_texts::kGroupHead2;
        const uint64_t total = group->total();
        bool even = true;
        for (const StatRow& row : group->rows()) {
            const char* kind = even ? "listeven" : "listodd";
            even = !even;
            const std::string name = string_to_html(row.name);
            page += "<tr class=\"";
            page += kind;
            page += "\"><td width=\"40%\">";
            page += name;
            page += "</td><td>";
            if (group->type() == StatGroupType::Shares) {
                snprintf(line, sizeof line, "%" PRIu64 " (%d%%)", row.count,
                         share_percent(row.count, total));
                page += line;
            } else {
                page += string_to_html(row.value);
            }
            page += "</td></tr>\n";
        }
        page += stats_texts::kGroupEnd;
    }
}

// ---- the process registry and the rules' ----

Stats& globalstats() {
    // Built on first use, with thread-safe initialisation.
    static Stats stats;
    return stats;
}

void globalstats_init() {
    Stats& s = globalstats();
    // Runs only once: any existing group means setup is already done.
    if (!s.groups().empty()) return;
    // Every "system" row takes its value from a function when the page is shown, rather than being
    // counted.
    StatGroup& system = s.add_group("system", StatGroupType::Values);
    system.add_text("user time", [] { return cpu_time_text(true); });
    system.add_text("system time", [] { return cpu_time_text(false); });
    system.add(
        "memory resident", [] { return process_memory().resident; }, STAT_SIZE);
    system.add(
        "memory size", [] { return process_memory().size; }, STAT_SIZE);
    system.add(
        "memory shared", [] { return process_memory().shared; }, STAT_SIZE);
    system.add(
        "minor pagefaults", [] { return page_faults(false); }, STAT_NUMBER);
    system.add(
        "major pagefaults", [] { return page_faults(true); }, STAT_NUMBER);
    StatGroup& requests = s.add_group("requests", StatGroupType::Values);
    for (const char* name : {"HTTP requests", "FTP requests", "CONNECT requests"})
        requests.add(name, STAT_NUMBER);
    StatGroup& network = s.add_group("network", StatGroupType::Values);
    for (const char* name : {"successful connections", "failed connections", "DNS failures"})
        network.add(name, STAT_NUMBER);
    network.add("bytes in", STAT_SIZE);
    network.add("bytes out", STAT_SIZE);
    // These four Shares groups get fixed "hit" and "miss" rows, which metrics_text reads by name.
    for (const char* name : {"DNS cache", "cache", "cache refresh", "connection pool"}) {
        StatGroup& shares = s.add_group(name, StatGroupType::Shares);
        shares.add("hit", STAT_NUMBER);
        shares.add("miss", STAT_NUMBER);
    }
    // These per-name groups start empty; count adds one row per new name, and the oldest is
    // dropped once STAT_LIMIT is reached.
    for (const char* name : {"hosts", "mimes", "users", "ip addresses"}) {
        s.add_group(name, StatGroupType::Shares);
        s.limit(name, STAT_LIMIT, PruneMode::Oldest);
    }
}

// A smaller registry for each rule and each client: requests, the two cache shares, and hosts and
// mimes.
std::unique_ptr<Stats> userstats_create() {
    auto s = std::make_unique<Stats>();
    StatGroup& requests = s->add_group("requests", StatGroupType::Values);
    for (const char* name : {"HTTP requests", "FTP requests", "CONNECT requests"})
        requests.add(name, STAT_NUMBER);
    for (const char* name : {"cache", "cache refresh"}) {
        StatGroup& shares = s->add_group(name, StatGroupType::Shares);
        shares.add("hit", STAT_NUMBER);
        shares.add("miss", STAT_NUMBER);
    }
    for (const char* name : {"hosts", "mimes"}) {
        s->add_group(name, StatGroupType::Shares);
        s->limit(name, STAT_LIMIT, PruneMode::Oldest);
    }
    return s;
}

RuleStats::RuleStats() : all_(userstats_create()) {}

std::shared_ptr<Stats> RuleStats::client(std::string_view identity) {
    std::lock_guard guard(lock_);
    // A logical clock that rises on every call. The matched or new entry records it as its last
    // use.
    ++clock_;
    for (auto& c : clients_) {
        if (c.identity == identity) {
            c.used = clock_;
            return c.stats;
        }
    }
    // Before a new client is added, the least recently used one is dropped, so at most STAT_LIMIT
    // − 1 are kept. Callers still holding the dropped shared_ptr keep its Stats alive.
    if (clients_.size() + 1 >= STAT_LIMIT) {
        auto oldest =
            std::min_element(clients_.begin(), clients_.end(),
                             [](const Client& a, const Client& b) { return a.used < b.used; });
        clients_.erase(oldest);
    }
    clients_.push_back({std::string(identity), userstats_create(), clock_});
    return clients_.back().stats;
}

// Looks up without creating an entry or updating its last use.
std::shared_ptr<Stats> RuleStats::find_client(std::string_view identity) const {
    std::lock_guard guard(lock_);
    for (const auto& c : clients_)
        if (c.identity == identity) return c.stats;
    return nullptr;
}

namespace {

template <typename Action>
void for_each_target(const StatTargets& targets, Action action) {
    // Global statistics always come first; rule and client statistics follow only when their
    // pointers are set.
    action(globalstats());
    if (targets.rule) action(*targets.rule);
    if (targets.client) action(*targets.client);
}

void count_request(const StatTargets& targets, std::string_view name) {
    for_each_target(targets, [&](Stats& s) { s.increment("requests", name); });
}

}  // namespace

void statincr_httprequests(const StatTargets& t) {
    count_request(t, "HTTP requests");
}
void statincr_ftprequests(const StatTargets& t) {
    count_request(t, "FTP requests");
}
void statincr_connectrequests(const StatTargets& t) {
    count_request(t, "CONNECT requests");
}

void statincr_cachehit(const StatTargets& t) {
    for_each_target(t, [](Stats& s) { s.increment("cache", "hit"); });
}
void statincr_cachemiss(const StatTargets& t) {
    for_each_target(t, [](Stats& s) { s.increment("cache", "miss"); });
}
// Takes back one cache hit in each target, stopping at 0.
void statdecr_cachehit(const StatTargets& t) {
    for_each_target(t, [](Stats& s) { s.decrement("cache", "hit", 1); });
}
void statincr_cacherefreshhit(const StatTargets& t) {
    for_each_target(t, [](Stats& s) { s.increment("cache refresh", "hit"); });
}
void statincr_cacherefreshmiss(const StatTargets& t) {
    for_each_target(t, [](Stats& s) { s.increment("cache refresh", "miss"); });
}

void statincr_hosts(const StatTargets& t, std::string_view host) {
    // An empty name is not counted, so it never creates a row.
    if (host.empty()) return;
    for_each_target(t, [&](Stats& s) { s.count("hosts", host); });
}

void statincr_mimes(const StatTargets& t, std::string_view mime) {
    if (mime.empty()) return;
    for_each_target(t, [&](Stats& s) { s.count("mimes", mime); });
}

void statincr_users(std::string_view user) {
    if (!user.empty()) globalstats().count("users", user);
}

void statincr_ipaddresses(std::string_view address) {
    if (!address.empty()) globalstats().count("ip addresses", address);
}

void statincr_network(std::string_view counter, uint64_t n) {
    // Only existing "network" counters are raised; an unknown name changes nothing.
    globalstats().increment("network", counter, n);
}

void statincr_share(std::string_view group, bool hit) {
    // The group needs "hit" and "miss" rows, as the Shares groups of globalstats_init have.
    // Otherwise nothing is counted.
    globalstats().increment(group, hit ? "hit" : "miss");
}
