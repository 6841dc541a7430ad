// Statistics: registries of named counter groups, the process registry and one per access rule,
// shown on the statistics pages and the metrics page.
//
// Counting is cheap on the request path. Groups whose counters are fixed at start-up (requests,
// network, cache shares) count with atomics and no lock; only groups that gain and lose counters
// at run time (hosts, MIME types, users, addresses) take their own short lock, and every change
// to them (add when missing, then count) is one locked step.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

/// How a counter's value is shown.
enum : int {
    STAT_NUMBER = 1,  ///< a decimal number
    STAT_SIZE = 2,    ///< a size in human form
    STAT_TEXT = 4,    ///< a text produced by a function
    STAT_SOURCE = 8,  ///< the value comes from a function instead of the count
};

enum class StatGroupType : int {
    Values = 0,  ///< a list of values
    Shares = 1,  ///< each counter as a share of the group's total
};

enum class PruneMode : int {
    Oldest = 0,    ///< a full group forgets the counter updated longest ago
    Smallest = 1,  ///< a full group forgets the counter with the smallest count
};

/// Counters a limited group may hold, plus one: a limited group shows at most 99 counters.
inline constexpr uint64_t STAT_LIMIT = 100;

/// One row as read: the name, the count, and the value as shown.
struct StatRow {
    std::string name;
    uint64_t count = 0;
    std::string value;
};

class StatGroup {
public:
    StatGroup(std::string name, StatGroupType type);

    const std::string& name() const { return name_; }
    StatGroupType type() const { return type_; }
    /// A group with a limit gains and loses counters while the proxy runs.
    bool is_dynamic() const { return limit_ > 0; }

    /// Adds a counter with a count; nothing when the name is present. Counters of a group
    /// without a limit are added at start-up only, before the registry is shared.
    void add(std::string_view name, int flags);
    /// Adds a counter whose value comes from `source` (STAT_SOURCE is added).
    void add(std::string_view name, std::function<uint64_t()> source, int flags);
    /// Adds a counter whose text comes from `source` (STAT_TEXT | STAT_SOURCE).
    void add_text(std::string_view name, std::function<std::string()> source);
    /// Adjusts the counter and the total by n; the new count, or 0 when the counter is missing.
    /// A decrement stops at 0.
    uint64_t increment(std::string_view name, uint64_t n = 1);
    uint64_t decrement(std::string_view name, uint64_t n = 1);
    /// Adds the counter when missing (pruning first) and counts n, in one step, so that a
    /// counter just added cannot be pruned before its first count.
    uint64_t count(std::string_view name, uint64_t n = 1);
    void limit(uint64_t limit, PruneMode mode);

    uint64_t total() const { return total_.load(std::memory_order_relaxed); }
    /// The rows in order, read consistently.
    std::vector<StatRow> rows() const;

private:
    struct Counter {
        int flags = 0;
        std::string name;
        int64_t updated_us = 0;  ///< 0: never updated
        std::function<uint64_t()> source;
        std::function<std::string()> text;
        std::atomic<uint64_t> count{0};
    };
    Counter* find(std::string_view name) const;
    uint64_t change(Counter& counter, uint64_t n, bool up);
    void prune();
    std::string shown(const Counter& counter) const;

    std::string name_;
    StatGroupType type_;
    uint64_t limit_ = 0;
    PruneMode prune_mode_ = PruneMode::Oldest;
    std::atomic<uint64_t> total_{0};
    mutable std::mutex lock_;  ///< dynamic groups: the counter list
    std::vector<std::unique_ptr<Counter>> counters_;
};

/// An ordered list of groups with unique names. The list is complete before the registry is
/// shared and never changes afterwards, so it is walked without a lock.
class Stats {
public:
    /// Appends a group; nothing when one of that name exists.
    StatGroup& add_group(std::string_view name, StatGroupType type);
    StatGroup* group(std::string_view name) const;
    void limit(std::string_view group, uint64_t limit, PruneMode mode);
    void add_counter(std::string_view group, std::string_view name, int flags);
    uint64_t increment(std::string_view group, std::string_view name, uint64_t n = 1);
    uint64_t decrement(std::string_view group, std::string_view name, uint64_t n = 1);
    /// Adds the counter when missing and counts it (dynamic groups).
    uint64_t count(std::string_view group, std::string_view name, uint64_t n = 1);
    /// Appends the HTML tables of every group.
    void display(std::string& page) const;
    const std::vector<std::unique_ptr<StatGroup>>& groups() const { return groups_; }

private:
    std::vector<std::unique_ptr<StatGroup>> groups_;
};

/// The process registry, built by globalstats_init.
Stats& globalstats();
/// Builds the process registry's groups and counters (once, at start-up).
void globalstats_init();
/// A registry of an access rule: requests, cache, cache refresh, hosts and MIME types.
std::unique_ptr<Stats> userstats_create();

/// An access rule's statistics: the whole rule's, and each client's own, so that a client is
/// shown its own figures. Clients are kept up to STAT_LIMIT - 1, the least recently counted
/// forgotten first.
class RuleStats {
public:
    RuleStats();
    Stats& all() { return *all_; }
    const Stats& all() const { return *all_; }
    /// The client's registry, made when missing.
    std::shared_ptr<Stats> client(std::string_view identity);
    /// The client's registry, or none.
    std::shared_ptr<Stats> find_client(std::string_view identity) const;

private:
    struct Client {
        std::string identity;
        std::shared_ptr<Stats> stats;
        uint64_t used = 0;
    };
    std::unique_ptr<Stats> all_;
    mutable std::mutex lock_;
    std::vector<Client> clients_;
    uint64_t clock_ = 0;
};

/// What a request counts, in the process registry and in the registries the request belongs to
/// (its access rule's, and its client's own within that rule). Either may be null.
struct StatTargets {
    Stats* rule = nullptr;
    Stats* client = nullptr;
    std::shared_ptr<Stats> client_hold;  ///< keeps `client` alive while it is counted
};
void statincr_httprequests(const StatTargets& targets);
void statincr_ftprequests(const StatTargets& targets);
void statincr_connectrequests(const StatTargets& targets);
void statincr_cachehit(const StatTargets& targets);
void statincr_cachemiss(const StatTargets& targets);
void statdecr_cachehit(const StatTargets& targets);
void statincr_cacherefreshhit(const StatTargets& targets);
void statincr_cacherefreshmiss(const StatTargets& targets);
void statincr_hosts(const StatTargets& targets, std::string_view host);
void statincr_mimes(const StatTargets& targets, std::string_view mime);
void statincr_users(std::string_view user);
void statincr_ipaddresses(std::string_view address);
/// Network events: connections made or failed, DNS failures, bytes moved.
void statincr_network(std::string_view counter, uint64_t n = 1);
/// Shares of the DNS cache, the cache and the server pool: "hit" or "miss".
void statincr_share(std::string_view group, bool hit);
