// The category cache: sites' scores per content category, learnt from MX answers of a category
// zone, from hint files and from the cache file saved before.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/connection.h"
#include "runtime/recent_failures.h"

/// A site's score per category index; -1: not known.
using CategoryScores = std::array<int, CONNECTION_CATEGORIES>;

/// Categories the service names (index = position); 31 of the 32 scores are used.
inline constexpr int kCategoryCount = 31;
/// The index of a category name, or -1.
int cprofiles_category_index(std::string_view name);
/// The name of a category index, or none outside the table.
const char* cprofiles_category_name(int index);

/// Reads an MX answer: every MX record whose exchange is a category name sets that category's
/// score to the record's preference. Every read is checked against the packet's end. Returns the
/// number of category records found (0 for a malformed packet).
int cprofiles_mx_parse(std::span<const uint8_t> packet, CategoryScores& scores);
/// Queries name for MX records (short time-outs: a request waits for it) and parses the answer
/// into scores (zeroed first); the number of category records.
int getmx(CategoryScores& scores, const std::string& name);

/// Parses one record line of a hint or cache file ("site<white space>32 comma-separated
/// scores"); none when the line is not a whole record.
std::optional<std::pair<std::string, CategoryScores>> cprofiles_record_parse(std::string_view line);

/// The cache. Bounded: any client can make it learn a site, so past kMax records the oldest
/// go. Failed lookups are remembered for kFailureSeconds so that a site the service does not
/// answer for costs one query, not one per request.
class CategoryCache {
public:
    static constexpr size_t kMax = 100000;
    static constexpr int64_t kFailureSeconds = RecentFailures::kSeconds;

    /// The site's scores (copied under the lock, so a purge cannot pull them away).
    std::optional<CategoryScores> find(std::string_view site) const;
    /// Enters or replaces the site's scores; counts the record as unsaved.
    void insert(std::string_view site, const CategoryScores& scores);
    /// Drops the site's record.
    void purge(std::string_view site);
    void failure_add(std::string_view site, int64_t now) { failures_.add(key(site), now); }
    bool failure_recent(std::string_view site, int64_t now) {
        return failures_.recent(key(site), now);
    }
    size_t size() const;
    uint64_t added() const;
    /// Keys held in the eviction order, for checks of its bound.
    size_t order_size() const;

    /// Enters the whole records of a file; the number entered, or -1 when it cannot be opened.
    int file_read(const std::string& path);
    /// Writes every record to directory/cprofiles.cache through a new file that replaces it
    /// whole (written, flushed, renamed), only when records were added since the last save.
    /// False when the save failed.
    bool save(const std::string& directory, bool force = false);

private:
    static std::string key(std::string_view site);
    void evict_locked();

    mutable std::shared_mutex lock_;
    std::unordered_map<std::string, CategoryScores> records_;
    std::deque<std::string> order_;  ///< keys, oldest first (may hold keys already dropped)
    uint64_t added_ = 0;
    uint64_t unsaved_ = 0;
    RecentFailures failures_;
};
