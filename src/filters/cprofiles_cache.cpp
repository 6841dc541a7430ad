// The category cache: sites' scores per content category, learnt from MX answers of a category
// zone, from hint files and from the cache file saved before.
#include "filters/cprofiles_cache.h"

#include <arpa/nameser.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <resolv.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "filters/cprofiles_cache_texts.h"
#include "logging/log.h"
#include "runtime/text.h"

using namespace cprofiles_cache_texts;

namespace {

// The category names in score-slot order: a name's position is the index cprofiles_category_index
// returns, and saved cache lines store scores by that position, so reordering or inserting names
// would give existing files' scores to other categories.
constexpr const char* kCategories[kCategoryCount] = {"ads",
                                                     "adult",
                                                     "adult_education",
                                                     "arts",
                                                     "chat",
                                                     "drugs",
                                                     "education",
                                                     "fileshare",
                                                     "finance",
                                                     "gambling",
                                                     "games",
                                                     "government",
                                                     "hacking",
                                                     "hate",
                                                     "highrisk",
                                                     "housekeeping",
                                                     "instantmessaging",
                                                     "jobs",
                                                     "leisure",
                                                     "mail",
                                                     "multimedia",
                                                     "news",
                                                     "porn",
                                                     "proxy",
                                                     "searchengines",
                                                     "shopping",
                                                     "social",
                                                     "sports",
                                                     "systemutils",
                                                     "travel",
                                                     "business"};

/// Largest answer read; a longer one is parsed as far as this.
constexpr size_t kAnswerMax = 4096;
// Lines longer than this in a hint or cache file are skipped whole by file_read rather than cut,
// so a partial record is never entered.
constexpr size_t kLineMax = 2047;
// A record line whose first space or tab comes later than this many characters is refused by
// cprofiles_record_parse.
constexpr size_t kSiteMax = 1024;

// DNS header counts and record fields are big-endian 16-bit values; the caller must have checked
// that both bytes lie inside the packet.
uint16_t read16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

}  // namespace

// A linear scan with an exact, case-sensitive comparison, so an exchange name must match a table
// entry letter for letter.
int cprofiles_category_index(std::string_view name) {
    for (int i = 0; i < kCategoryCount; ++i)
        if (name == kCategories[i]) return i;
    return -1;
}

// The bound is the table's length, not the score array's, so score slots past the table have no
// name.
const char* cprofiles_category_name(int index) {
    return index >= 0 && index < kCategoryCount ? kCategories[index] : nullptr;
}

// The question section is skipped by the count at offset 4, then the answer, authority and
// additional records are all examined; for example, an MX record with preference 40 and exchange
// "news" sets scores[21] to 40.
int cprofiles_mx_parse(std::span<const uint8_t> packet, CategoryScores& scores) {
    // A packet shorter than the fixed header has no counts to read, so nothing is found.
    if (packet.size() < HFIXEDSZ) return 0;
    const uint8_t* const begin = packet.data();
    const uint8_t* const end = begin + packet.size();
    const uint8_t* p = begin + HFIXEDSZ;
    // Each question is a name plus fixed type and class; a name that cannot be skipped or a
    // question running past the end makes the whole packet count as malformed.
    for (int q = read16(begin + 4); q > 0; --q) {
        const int skip = dn_skipname(p, end);
        if (skip < 0 || end - p < skip + QFIXEDSZ) return 0;
        p += skip + QFIXEDSZ;
    }
    // The three counts are summed, so MX records are taken from any section, not only the answer.
    const int records = read16(begin + 6) + read16(begin + 8) + read16(begin + 10);
    int found = 0;
    char name[NS_MAXDNAME];
    // Stopping at the packet's end as well keeps counts larger than the records actually present
    // from reading further.
    for (int r = 0; r < records && p < end; ++r) {
        const int length = dn_expand(begin, end, p, name, sizeof name);
        // Unlike a bad question, a bad record only ends the walk: scores already set are kept and
        // their count is returned.
        if (length < 0 || end - p < length + RRFIXEDSZ) break;
        p += length;
        const uint16_t type = read16(p);
        const uint16_t data_length = read16(p + 8);
        p += RRFIXEDSZ;
        if (end - p < data_length) break;
        const uint8_t* const data = p;
        p += data_length;
        // The preference takes two bytes and the exchange name at least one, hence the minimum of
        // 3; other record types are passed over by their data length.
        if (type != T_MX || data_length < 3) continue;
        // The exchange must lie inside the record's data, not run on into what follows.
        const int exchange = dn_expand(begin, data + data_length, data + 2, name, sizeof name);
        if (exchange < 0) continue;
        // Exchanges outside the table are ignored; a category named twice takes the later
        // preference and is counted twice in found.
        const int index = cprofiles_category_index(name);
        if (index < 0) continue;
        scores[static_cast<size_t>(index)] = read16(data);
        ++found;
    }
    return found;
}

// Scores are zeroed first, so a category absent from the answer scores 0, not -1; a failed
// resolver start or query returns 0 with every score at 0.
int getmx(CategoryScores& scores, const std::string& name) {
    scores.fill(0);
    // A resolver state of its own, set up for each call, rather than the process-wide one.
    struct __res_state state {};
    if (res_ninit(&state) != 0) return 0;
    // A request waits for this answer: one short try per server, not the resolver's 5 s twice.
    state.retrans = 1;
    state.retry = 1;
    std::unique_ptr<uint8_t[]> answer(new uint8_t[kAnswerMax]);
    const int length = res_nquery(&state, name.c_str(), C_IN, T_MX, answer.get(), kAnswerMax);
    res_nclose(&state);
    if (length <= 0) return 0;
    // res_nquery can report a length larger than the buffer when the answer was longer; the clamp
    // keeps the parser inside the bytes actually stored.
    return cprofiles_mx_parse(
        std::span<const uint8_t>(answer.get(), std::min<size_t>(length, kAnswerMax)), scores);
}

// The site runs up to the first space or tab; the rest must hold exactly one number per score
// slot, separated by commas, e.g. "example.com\t0,40,-1,…".
std::optional<std::pair<std::string, CategoryScores>> cprofiles_record_parse(
    std::string_view line) {
    const size_t gap = line.find_first_of(" \t");
    // A line starting with white space, a line with no gap, or a site longer than kSiteMax is not
    // a record.
    if (gap == 0 || gap == std::string_view::npos || gap > kSiteMax) return std::nullopt;
    std::string site(line.substr(0, gap));
    std::string_view rest = line.substr(gap);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    CategoryScores scores{};
    for (size_t i = 0; i < scores.size(); ++i) {
        const size_t comma = rest.find(',');
        const bool last = i + 1 == scores.size();
        // A comma must follow every number but the last and must not follow the last, so too few
        // numbers, too many, or a trailing comma all fail here.
        if (last != (comma == std::string_view::npos)) return std::nullopt;
        std::string number(rest.substr(0, comma));
        // Trailing carriage returns and spaces are trimmed here, while strtol itself skips leading
        // white space.
        while (!number.empty() && (number.back() == '\r' || number.back() == ' '))
            number.pop_back();
        char* stop = nullptr;
        const long value = strtol(number.c_str(), &stop, 10);
        // The whole token must be read (stop at its end) and lie in -1..65535; an empty token such
        // as in "1,,2" is refused.
        if (number.empty() || *stop != '\0' || value < -1 || value > 65535) return std::nullopt;
        scores[i] = static_cast<int>(value);
        if (!last) rest.remove_prefix(comma + 1);
    }
    return std::make_pair(std::move(site), scores);
}

// find, insert, purge and both failure calls all go through key, so every access to the records
// and failures uses the same form of the site.
std::string CategoryCache::key(std::string_view site) {
    std::string out(site);
    string_tolower(out);
    return out;
}

// The scores are copied out while the shared lock is held.
std::optional<CategoryScores> CategoryCache::find(std::string_view site) const {
    std::shared_lock guard(lock_);
    auto it = records_.find(key(site));
    if (it == records_.end()) return std::nullopt;
    return it->second;
}

// The caller holds lock_ exclusively; an order_ key whose record is already gone erases nothing
// but is still popped, so the loop continues to the next oldest.
void CategoryCache::evict_locked() {
    while (records_.size() > kMax && !order_.empty()) {
        records_.erase(order_.front());
        order_.pop_front();
    }
    // Keys of records replaced or purged stay in order_, and a site purged and learnt again is
    // there twice; keep it from growing past its records. A key stays at its newest place only,
    // else purging and learning one site again and again would fill the list with copies.
    if (order_.size() > 2 * kMax + 16) {
        // Walking newest to oldest means the first sighting of a key is its newest place; live,
        // unseen keys are pushed to the front, keeping kept oldest first, and seen's views point
        // into kept.
        std::unordered_set<std::string_view> seen;
        std::deque<std::string> kept;
        for (auto k = order_.rbegin(); k != order_.rend(); ++k) {
            if (records_.count(*k) == 0 || seen.count(*k) != 0) continue;
            kept.push_front(std::move(*k));
            seen.insert(kept.front());  // a deque keeps its elements in place as it grows
        }
        order_.swap(kept);
    }
}

// Only a new key is appended to order_: a replaced record keeps its first place and is evicted by
// that age. Both counters rise on every call, so a replacement alone makes the next save write.
void CategoryCache::insert(std::string_view site, const CategoryScores& scores) {
    std::string k = key(site);
    std::unique_lock guard(lock_);
    auto [it, fresh] = records_.insert_or_assign(k, scores);
    if (fresh) order_.push_back(std::move(k));
    ++added_;
    ++unsaved_;
    evict_locked();
}

// The key stays in order_ until eviction passes over it or the rebuild drops it; unsaved_ and the
// failure list are left as they are.
void CategoryCache::purge(std::string_view site) {
    std::unique_lock guard(lock_);
    records_.erase(key(site));
}

size_t CategoryCache::size() const {
    std::shared_lock guard(lock_);
    return records_.size();
}

size_t CategoryCache::order_size() const {
    std::shared_lock guard(lock_);
    return order_.size();
}

uint64_t CategoryCache::added() const {
    std::shared_lock guard(lock_);
    return added_;
}

// Trailing newlines are stripped and empty or over-long lines skipped; each whole record goes
// through insert, so a later line for the same site replaces an earlier one, loading counts as
// unsaved, and a large file can evict older records.
int CategoryCache::file_read(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "re"), fclose);
    if (!file) return -1;
    int entered = 0;
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t got;
    // getline grows the one buffer as needed; it is freed once, after the loop.
    while ((got = getline(&line, &capacity, file.get())) >= 0) {
        std::string_view text(line, static_cast<size_t>(got));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        if (text.empty() || text.size() > kLineMax) continue;
        if (auto record = cprofiles_record_parse(text)) {
            insert(record->first, record->second);
            ++entered;
        }
    }
    free(line);
    putlog(LOG_PROFILES | LOG_DEBUG, kRead, path.c_str(), entered);
    return entered;
}

// The text is built under the shared lock and written with no lock held, so lookups go on during
// disk work. Each record is preceded by a newline, so the file begins with an empty line, which
// file_read skips.
bool CategoryCache::save(const std::string& directory, bool force) {
    std::string text;
    {
        std::shared_lock guard(lock_);
        // Nothing unsaved and no force: success without touching the disk.
        if (unsaved_ == 0 && !force) return true;
        for (const auto& [site, scores] : records_) {
            text += '\n';
            text += site;
            text += '\t';
            for (size_t i = 0; i < scores.size(); ++i) {
                if (i > 0) text += ',';
                text += std::to_string(scores[i]);
            }
        }
    }
    const std::string path = directory + "/" + kCacheFile;
    const std::string fresh = directory + "/" + kCacheFileNew;
    // Truncated, written whole and renamed over the old file: a reader never sees a mix of an
    // old long file and a new short one, and a failed save leaves the previous file in place.
    const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        putlog(LOG_PROFILES | LOG_ERRORS, kCreateFailed, fresh.c_str());
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        // An error or a zero-byte write ends the loop; the short count then fails the save below.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool written = done == text.size() && fsync(fd) == 0;
    close(fd);
    if (!written) {
        unlink(fresh.c_str());
        return false;
    }
    // When the rename fails the new file stays where it is; the next save truncates it.
    if (rename(fresh.c_str(), path.c_str()) != 0) {
        putlog(LOG_ERRORS, kMoveFailed, fresh.c_str(), path.c_str());
        return false;
    }
    // unsaved_ is reset only after the file is in place, so a failed save leaves it set and the
    // next call writes again.
    std::unique_lock guard(lock_);
    unsaved_ = 0;
    return true;
}
