// The cache store: a URL-keyed table of answers (header text and body) in memory maps, some
// backed by files in disk stores with journals, read by many connections while being written.
#include "cache/cache.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "cache/cache_texts.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/header_strings.h"
#include "logging/log.h"
#include "net/filebuf.h"
#include "net/network.h"
#include "net/socket.h"
#include "runtime/assert.h"
#include "runtime/md5.h"
#include "stats/performance_log.h"
#include "stats/stats.h"
#include "templates/template.h"

namespace {

using T = FieldType;

// settings_build reads globals by these positions, so an entry's index must match its reader. Zero
// for journal_limit (10) becomes 128000 and zero for clean_interval (11) becomes 30.
const std::vector<FieldSpec> kCacheGlobals{
    {0, "caching", T::BOOL},
    {1, "serve_violations", T::BOOL},
    {2, "memory_size", T::LONG_FILE_SIZE},
    {3, "memory_free_extra", T::LONG_FILE_SIZE},
    {4, "min_object_size", T::LONG_FILE_SIZE},
    {5, "max_object_size", T::LONG_FILE_SIZE},
    {6, "prefetch_window", T::INT},
    {7, "icp_port", T::INT},
    {8, "icp_timeout", T::INT},
    {9, "store_selection", T::INT},
    {10, "journal_limit", T::UINT},
    {11, "clean_interval", T::UINT},
    {12, "icp_address", T::STRING},
};

// Each store item is laid out in this order, and the numbers are the positions of the fields
// within an item.
const std::vector<FieldSpec> kStoreItems{
    {0, "enabled", T::BOOL},
    {1, "comment", T::STRING},
    {2, "profiles", T::STRING_LIST},
    {3, "path", T::STRING},
    {4, "size_limit", T::LONG_FILE_SIZE},
    {5, "clean_amount", T::LONG_FILE_SIZE},
    {6, "md5", T::BOOL},
};

// refresh_from_item reads f[0] to f[7] by exactly these positions, so reordering here silently
// swaps rule fields.
const std::vector<FieldSpec> kRefreshItems{
    {0, "enabled", T::BOOL},     {1, "comment", T::STRING}, {2, "profiles", T::STRING_LIST},
    {3, "cacheable", T::BOOL},   {4, "min_age", T::UINT},   {5, "max_age", T::UINT},
    {6, "default_age", T::UINT}, {7, "lm_factor", T::UINT},
};

/// Seconds a CACHE_DISCARD object is kept after storing.
constexpr time_t kDiscardAfter = 60;

// Seconds that now() adds to the wall clock; clock_shift changes it. It is atomic so that a shift
// and a read need not share the table mutex.
std::atomic<int64_t> clock_offset{0};

// The item must hold at least the eight fields of kRefreshItems, because they are indexed without
// a check.
Refresh refresh_from_item(const Item& item) {
    const FieldVector& f = item.fields;
    Refresh rule;
    rule.enabled = f[0].value != 0;
    rule.comment = f[1].text;
    rule.profiles = f[2].strings;
    rule.cacheable = f[3].value != 0;
    rule.min_age = f[4].uvalue;
    rule.max_age = f[5].uvalue;
    rule.default_age = f[6].uvalue;
    rule.lm_factor = f[7].uvalue;
    return rule;
}

// A zero limit yields 0 instead of dividing by zero; used 50 with limit 200 gives 25.
unsigned percent(uint64_t used, uint64_t limit) {
    return limit == 0 ? 0 : static_cast<unsigned>(used * 100 / limit);
}

using ull = unsigned long long;
using ll = long long;

}  // namespace

// ---- handles ----

CacheHandle::~CacheHandle() {
    // Closing without commit means a writer handle dropped before close(true) ends up invalidated
    // in close_unlocked.
    close(false);
}

// object_ is cleared before the release, so a second close, including the one in the destructor,
// returns at once.
void CacheHandle::close(bool commit) {
    if (object_ == nullptr) return;
    CacheMap* object = object_;
    object_ = nullptr;
    cache_.release(object, commit, writer_);
}

// ---- the section ----

CacheSection::CacheSection() : SettingsSection("cache", 0) {
    // The settings are published at construction, so settings() has a value before the first
    // update.
    publish(settings_build());
}

CacheSection::CacheSection(const tinyxml2::XMLDocument& schema)
    : SettingsSection(schema, "cache", 0) {
    publish(settings_build());
}

// Every mapped object is unmapped, both those still in the table and those detached while held.
CacheSection::~CacheSection() {
    std::lock_guard<std::mutex> lock(table_mutex_);
    for (auto& [key, object] : table_)
        if (object->data) munmap(object->data, object->capacity);
    for (auto& object : detached_)
        if (object->data) munmap(object->data, object->capacity);
}

// The three layouts are the same tables that settings_build and refresh_from_item index by
// position.
const std::vector<FieldSpec>& CacheSection::global_layout() {
    return kCacheGlobals;
}
const std::vector<FieldSpec>& CacheSection::store_layout() {
    return kStoreItems;
}
const std::vector<FieldSpec>& CacheSection::refresh_layout() {
    return kRefreshItems;
}

// subsections[1] holds the refresh rules, and each of its items becomes one Refresh in order.
std::shared_ptr<const CacheSettings> CacheSection::settings_build() const {
    FRELLA_ASSERT(globals.size() >= kCacheGlobals.size());
    FRELLA_ASSERT(subsections.size() >= 2);
    auto s = std::make_shared<CacheSettings>();
    Options& o = s->options;
    o.caching = globals[0].value != 0;
    o.serve_violations = globals[1].value != 0;
    o.memory_size = globals[2].lvalue;
    o.memory_free_extra = globals[3].lvalue;
    o.min_object_size = globals[4].lvalue;
    o.max_object_size = globals[5].lvalue;
    o.prefetch_window = globals[6].value;
    o.icp_port = globals[7].value;
    o.icp_timeout = globals[8].value;
    o.store_selection = globals[9].value;
    o.journal_limit = globals[10].uvalue ? globals[10].uvalue : 128000;
    o.clean_interval = globals[11].uvalue ? globals[11].uvalue : 30;
    o.icp_address = globals[12].text;
    for (const auto& item : subsections[1].items) s->refresh.push_back(refresh_from_item(item));
    return s;
}

// options_ is copied under the table mutex because the opening, writing and cleaning paths read it
// only under that mutex; publish then makes settings() current, and the stores are updated last.
void CacheSection::update() {
    std::shared_ptr<const CacheSettings> next = settings_build();
    {
        std::lock_guard<std::mutex> lock(table_mutex_);
        options_ = next->options;
    }
    publish(std::move(next));
    stores_update();
}

// This reads the published settings, not options_, so during update the two can differ for a
// moment.
CacheSection::Options CacheSection::options_get() const {
    return settings()->options;
}

bool CacheSection::caching(const ConfigSet* pinned) const {
    return settings(pinned)->options.caching;
}

void CacheSection::clock_shift(int64_t seconds) {
    clock_offset += seconds;
}

time_t CacheSection::now() {
    return time(nullptr) + clock_offset.load();
}

// ---- opening ----

CacheRef CacheSection::cache_open(const ClientConnection* connection, std::string_view url,
                                  std::string_view header_text, uint32_t mode) {
    // Writing opens take their own path, which also checks the key and parses the answer's header.
    if (mode & CACHE_WRITING) return open_write(connection, url, header_text, mode);
    CacheRef result;
    {
        Lock lock(table_mutex_);
        // With caching off an empty reference is returned, and no cleaning runs.
        if (!options_.caching) return {};
        // Without a request every valid variant ranks equally, so the newest one that can be
        // acquired is chosen.
        CacheMap* object = pick_variant(lock, std::string(url), nullptr, mode);
        if (object) result = std::make_shared<CacheHandle>(*this, object, false);
        // Called even when nothing was found, so that memory or store pressure still triggers a
        // cleaning.
        after_open(object);
    }
    // Journals are written only after the mutex is released.
    journals_flush();
    return result;
}

CacheRef CacheSection::open_write(const ClientConnection* connection, std::string_view url,
                                  std::string_view header_text, uint32_t mode) {
    // A URL the journal cannot hold is never cached.
    if (!journal_key_valid(url)) {
        putlog(LOG_CACHE, "%s", cache_texts::kKeyRefused);
        return {};
    }
    // The answer's header is read, and its variant told, before the mutex is taken.
    std::unique_ptr<HttpHeader> header = http_header_parse_response(header_text);
    // An unparsable header leaves the variant empty and the header null, and prepare_write then
    // drops the new object as corrupt.
    const std::string variant = header ? cache_variant(*header) : std::string();
    const std::string key(url);
    CacheRef result;
    {
        Lock lock(table_mutex_);
        if (!options_.caching) return {};
        CacheMap* same = nullptr;
        // When several entries share the variant, the last one in the range is the one taken.
        auto [first, last] = table_.equal_range(key);
        for (auto it = first; it != last; ++it)
            if (it->second->variant == variant) same = it->second.get();
        // A prefetched mark lapses once prefetch_window seconds have passed since the object's
        // mtime.
        if (same && (same->flags & CACHE_PREFETCHED) &&
            now() - same->mtime > options_.prefetch_window)
            same->flags &= ~CACHE_PREFETCHED;
        if (same) {
            // A variant still being read or freshly prefetched is kept, and this answer is not
            // cached.
            if (same->refcount > 0 || (same->flags & CACHE_PREFETCHED)) {
                if (same->flags & CACHE_PREFETCHED)
                    putlog(LOG_CACHE, "%s", cache_texts::kPrefetchRecreate);
                after_open(same);
                return {};
            }
            putlog(LOG_DEBUG | LOG_CACHE, "%s", cache_texts::kRecreating);
            // An unheld stale copy of the same variant is invalidated before its replacement is
            // created.
            drop(same);
        }
        // At the variant cap the least recently used unheld variant makes room; if every variant
        // is held, nothing is stored.
        if (!variant_room(key)) {
            after_open(nullptr);
            return {};
        }
        // create inserts the object into the table before prepare_write can reject it; a rejection
        // drops it again.
        CacheMap* object = create(connection, url, variant, mode);
        if (!prepare_write(lock, object, std::move(header), header_text)) {
            after_open(nullptr);
            return {};
        }
        // The handle is marked as the writer, which is what lets its close commit or cut the
        // write.
        result = std::make_shared<CacheHandle>(*this, object, true);
        after_open(object);
    }
    journals_flush();
    return result;
}

// Example at the cap with atimes 100, 50 and 80 and refcounts 0, 0 and 1: the variant at 50 is
// dropped and true is returned.
bool CacheSection::variant_room(const std::string& url) {
    auto [first, last] = table_.equal_range(url);
    size_t count = 0;
    CacheMap* oldest = nullptr;
    for (auto it = first; it != last; ++it) {
        CacheMap* o = it->second.get();
        ++count;
        if (o->refcount == 0 && (!oldest || o->atime < oldest->atime)) oldest = o;
    }
    if (count < CACHE_MAX_VARIANTS) return true;
    // Every variant in use: the new one is not kept this time.
    if (!oldest) return false;
    drop(oldest);
    return true;
}

// Every variant of the URL is acquired in turn, each winner is kept with a reference, and the
// losers are released again.
CacheMap* CacheSection::pick_variant(Lock& lock, const std::string& url, const HttpHeader* request,
                                     uint32_t mode, bool* ruled_out) {
    // Each variant is opened (a file mapped, its header read), held while the others are; the
    // mutex may be let go meanwhile, so the URL's entries are looked up again after each.
    constexpr size_t kRoom = 2 * CACHE_MAX_VARIANTS;
    // At most kRoom objects are tried, so entries that keep reappearing after the mutex is
    // released cannot loop forever.
    CacheMap* tried[kRoom];
    size_t tried_count = 0;
    struct Held {
        CacheMap* object;
        time_t atime;  ///< before it was opened: only the chosen one counts as used
    } held[kRoom];
    size_t held_count = 0;
    while (tried_count < kRoom) {
        CacheMap* next = nullptr;
        auto [first, last] = table_.equal_range(url);
        for (auto it = first; it != last && !next; ++it)
            if (std::find(tried, tried + tried_count, it->second.get()) == tried + tried_count)
                next = it->second.get();
        if (!next) break;
        tried[tried_count++] = next;
        // An object invalidated in use leaves the table at once: one still in it was marked by
        // the refresh rule that applied when its journal line was read.
        if (ruled_out && (next->flags & CACHE_INVALID)) *ruled_out = true;
        if ((next->flags & CACHE_PREFETCHED) && now() - next->mtime > options_.prefetch_window)
            next->flags &= ~CACHE_PREFETCHED;
        // acquire sets atime to now, so the old value is saved in order to restore it for the
        // variants that are not chosen.
        const time_t atime = next->atime;
        // A failed acquire leaves no reference, and the object may already have been removed.
        if (acquire(lock, next, mode)) held[held_count++] = {next, atime};
    }
    // The best suited variant for the request, the newest among equals; without a request the
    // newest.
    CacheMap* best = nullptr;
    int best_rank = 0;
    // best_rank starts at 0 and a tie is only taken when rank > 0, so a rank-0 variant is never
    // chosen. For example, ranks 2 and 2 with mtimes 10 and 20 choose the one at 20.
    for (size_t i = 0; i < held_count; ++i) {
        CacheMap* o = held[i].object;
        if (o->flags & CACHE_INVALID) continue;
        const int rank = request && o->header ? cache_variant_rank(*o->header, *request) : 1;
        if (rank > best_rank || (rank == best_rank && rank > 0 && o->mtime > best->mtime)) {
            best = o;
            best_rank = rank;
        }
    }
    // Each loser gives up its reference; a valid one gets its atime back, and an invalid one that
    // nobody else holds is removed.
    for (size_t i = 0; i < held_count; ++i) {
        CacheMap* o = held[i].object;
        if (o == best) continue;
        o->refcount--;
        if (!(o->flags & CACHE_INVALID))
            o->atime = held[i].atime;
        else if (o->refcount == 0)
            remove(o);
    }
    return best;
}

// With offline set, acquire skips the violation check. validate asks whether the object must be
// revalidated, and is never set when offline.
CacheSection::RequestOpen CacheSection::open_for_request(const ClientConnection* connection,
                                                         const HttpHeader& request, bool offline,
                                                         std::string_view key) {
    (void)connection;
    RequestOpen open;
    {
        Lock lock(table_mutex_);
        if (!options_.caching) return open;
        bool ruled_out = false;
        // A non-empty key replaces the request URL as the table key.
        CacheMap* object = pick_variant(lock, key.empty() ? request.url : std::string(key),
                                        &request, offline ? CACHE_OFFLINE : 0u, &ruled_out);
        // ruled_out is reported only when nothing was served.
        open.ruled_out = !object && ruled_out;
        if (object) {
            open.ref = std::make_shared<CacheHandle>(*this, object, false);
            open.validate = !offline && check_unlocked(object, request);
            // The view is taken under the same lock as the open, so the flags and body it shows
            // match the object that was chosen.
            open.view = serve_view_unlocked(object);
        }
        after_open(object);
    }
    journals_flush();
    return open;
}

// CACHE_OFFLINE is stripped from the mode because it only steers opening, and CACHE_COND is always
// set on a new object.
CacheMap* CacheSection::create(const ClientConnection* connection, std::string_view url,
                               const std::string& variant, uint32_t mode) {
    auto object = std::make_unique<CacheMap>();
    object->key = std::string(url);
    object->variant = variant;
    object->flags = (mode & ~CACHE_OFFLINE) | CACHE_COND;
    object->mtime = object->atime = now();
    // The refresh rule is chosen at creation and can mark the object before prepare_write examines
    // it.
    select_refresh(connection, object.get());
    // An object kept only a minute is not worth a file.
    if (!(mode & CACHE_DISCARD)) object->store = select_store(connection);
    CacheMap* raw = object.get();
    table_.emplace(raw->key, std::move(object));
    return raw;
}

// After the invalidation, a table that is at the mapped-object cap is cleaned at once.
void CacheSection::drop(CacheMap* object) {
    invalidate_unlocked(object);
    if (mem_objects_ >= CACHE_MAX_MEMENTRIES) clean_unlocked();
}

// The exact object is matched by pointer among the URL's variants; null means it was already
// detached or removed.
std::unique_ptr<CacheMap> CacheSection::table_take(CacheMap* object) {
    auto [first, last] = table_.equal_range(object->key);
    for (auto it = first; it != last; ++it) {
        if (it->second.get() != object) continue;
        std::unique_ptr<CacheMap> taken = std::move(it->second);
        table_.erase(it);
        return taken;
    }
    return nullptr;
}

// The temporary reference keeps the object from being removed while this thread waits for the
// loader; it is given up before the checks that follow.
bool CacheSection::acquire(Lock& lock, CacheMap* object, uint32_t mode) {
    // A reader waits while another maps the file, holding a reference meanwhile.
    object->refcount++;
    while (object->loading) object->cond.wait(lock);
    object->refcount--;
    if (object->flags & CACHE_INVALID) {
        putlog(LOG_DEBUG | LOG_CACHE, "%s", cache_texts::kInvalidObject);
        if (object->refcount == 0) remove(object);
        return false;
    }
    // A discard object lives for 60 seconds: with mtime 1000, at 1061 it is dropped.
    if ((object->flags & CACHE_DISCARD) && now() - object->mtime > kDiscardAfter) {
        drop(object);
        return false;
    }
    // A reader of an object still being written follows the writer and is counted as a holder.
    if (object->flags & CACHE_WRITING) {
        // A reader follows the writer; the stored header was checked when it was created.
        if (object->header) check_header(object);
        object->refcount++;
        object->atime = now();
        return true;
    }
    // An object that is not mapped can only come back from its file, and an object without a file
    // is dropped.
    if (!(object->flags & CACHE_MEM)) {
        if (!(object->flags & CACHE_DISK) || !object->store) {
            putlog(LOG_ERRORS | LOG_CACHE, cache_texts::kOpenFailed, object->key.c_str());
            drop(object);
            return false;
        }
        if (!map_from_disk(lock, object)) return false;
    }
    object->atime = now();
    if (!object->header) {
        std::string_view text(object->data, object->size);
        object->header_length = header_length(text, text.size());
        // The header must end before the data does, so an object holding a header and no body
        // stays without a header and is dropped as corrupt.
        if (object->header_length > 0 && object->header_length < object->size)
            object->header = http_header_parse_response(text.substr(0, object->header_length));
    }
    // The body length must equal the declared Content-Length; example: size 1300, header 300 and
    // content_length 1000 pass.
    if (!object->header || !cacheable(*object->header) ||
        object->header->content_length != object->size - object->header_length) {
        putlog(LOG_ERRORS | LOG_CACHE, cache_texts::kCorrupt, object->key.c_str());
        drop(object);
        return false;
    }
    check_header(object);
    // Violating objects are refused unless serve_violations is set or the open is offline; the
    // object is not dropped.
    if (!(mode & CACHE_OFFLINE) && (object->flags & CACHE_VIOLATION) && !options_.serve_violations)
        return false;
    object->refcount++;
    return true;
}

// warning_ becomes 3 when memory lacks its spare room while the clean interval still blocks a
// cleaning.
void CacheSection::after_open(CacheMap* object) {
    const Options& o = options_;
    if (mem_bytes_ + o.memory_free_extra > o.memory_size && clean_threshold_ != 0 &&
        now() < clean_threshold_ + static_cast<time_t>(o.clean_interval))
        warning_ = 3;
    bool store_over = false;
    // A store past its size limit is marked full, and that forces a cleaning.
    if (object && object->store && object->store->bytes > object->store->size_limit) {
        object->store->full = true;
        store_over = true;
    }
    if (mem_objects_ >= CACHE_MAX_MEMENTRIES || mem_bytes_ > o.memory_size || store_over)
        clean_unlocked();
}

// ---- room for maps ----

bool CacheSection::map_reserve(CacheMap* object, uint64_t bytes) {
    // limit is the configured memory size.
    const uint64_t limit = options_.memory_size;
    // bytes <= limit is tested first, so limit - bytes cannot wrap; with limit 100 and bytes 30,
    // mem_bytes_ 70 fits and 71 does not.
    auto fits = [&] {
        return mem_objects_ < CACHE_MAX_MEMENTRIES && bytes <= limit && mem_bytes_ <= limit - bytes;
    };
    if (!fits()) {
        // Held meanwhile: neither the cleaning nor the room making may take the object asking.
        object->refcount++;
        clean_unlocked();
        // Eviction follows only when the cleaning freed too little, for instance when the clean
        // interval suppressed it.
        if (!fits()) map_evict(bytes);
        object->refcount--;
    }
    if (!fits()) {
        putlog(LOG_CACHE, cache_texts::kNoRoom, object->key.c_str(), static_cast<ll>(mem_objects_),
               static_cast<ull>(mem_bytes_));
        return false;
    }
    // The room is counted before the map exists; map_unreserve gives it back if mapping fails.
    mem_objects_++;
    mem_bytes_ += bytes;
    return true;
}

// The byte count is clamped so that it never wraps below zero.
void CacheSection::map_unreserve(uint64_t bytes) {
    mem_objects_--;
    mem_bytes_ -= std::min(mem_bytes_, bytes);
}

// Only objects in mapped_ are candidates for map_evict.
void CacheSection::map_counted(CacheMap* object) {
    mapped_.insert(object);
    performance_log().cache_mmaps_created.add(1);
}

void CacheSection::map_evict(uint64_t bytes) {
    // A little more room than the one map needs, so that a run of new answers does not sort the
    // maps for every one of them.
    const uint64_t limit = options_.memory_size;
    // With a cap of 3200 the goal would be 3099, leaving 101 free slots.
    const int64_t count_goal = CACHE_MAX_MEMENTRIES - 1 - CACHE_MAX_MEMENTRIES / 32;
    // Example: limit 3200 and bytes 100 give 3200 - (100 + 100) = 3000; the min keeps a small
    // limit from wrapping.
    const uint64_t bytes_goal = limit - std::min(limit, bytes + limit / 32);
    std::vector<CacheMap*> unheld;
    // Objects that are held, loading or being written are never evicted.
    for (CacheMap* object : mapped_)
        if (object->refcount == 0 && !object->loading && !(object->flags & CACHE_WRITING))
            unheld.push_back(object);
    // The least recently used objects are evicted first.
    std::sort(unheld.begin(), unheld.end(),
              [](const CacheMap* a, const CacheMap* b) { return a->atime < b->atime; });
    for (CacheMap* object : unheld) {
        if (mem_objects_ <= count_goal && mem_bytes_ <= bytes_goal) break;
        // A file stays on disk, mapped again when asked for; a memory object has nowhere to go.
        if (object->flags & CACHE_DISK)
            mem_delete(object);
        else
            invalidate_unlocked(object);
    }
}

// ---- writing ----

bool CacheSection::prepare_write(Lock& lock, CacheMap* object, std::unique_ptr<HttpHeader> header,
                                 std::string_view header_text) {
    // An object that is already invalid at creation is logged as uncachable and dropped.
    if (object->flags & CACHE_INVALID) {
        putlog(LOG_CACHE, cache_texts::kUncachable, object->key.c_str());
        drop(object);
        return false;
    }
    // Only answers with a declared, non-zero Content-Length are cached, because the map is sized
    // from it.
    if (!header || !(header->flags & HEADER_FLAG_LENGTH) || header->content_length == 0) {
        putlog(LOG_ERRORS | LOG_CACHE, cache_texts::kCorrupt, object->key.c_str());
        drop(object);
        return false;
    }
    const uint64_t body = header->content_length;
    // Example: a 300-byte header with a 1000-byte body gives a capacity of 1300.
    const uint64_t capacity = header_text.size() + body;
    const uint64_t max = options_.max_object_size;
    // A max_object_size of 0 means no limit; CACHE_FORCE bypasses the limit.
    if (max != 0 && body > max && !(object->flags & CACHE_FORCE)) {
        putlog(LOG_CACHE, cache_texts::kExceedsMax, static_cast<ull>(body), static_cast<ull>(max));
        drop(object);
        return false;
    }
    // A memory-only object larger than the whole memory cache could never be kept.
    if (!object->store && body > options_.memory_size) {
        putlog(LOG_CACHE, cache_texts::kExceedsMax, static_cast<ull>(body),
               static_cast<ull>(options_.memory_size));
        drop(object);
        return false;
    }
    // Counted before it is made: past the caps the least recently used unheld objects make room
    // at once, and with none to drop the answer passes through uncached.
    if (!map_reserve(object, capacity)) {
        drop(object);
        return false;
    }
    object->header = std::move(header);
    object->header_length = header_text.size();
    // The single reference belongs to the writer handle that the caller creates.
    object->refcount = 1;
    object->atime = now();
    // The map is made whole for the declared length, outside the mutex: it never moves while
    // readers follow the writer, and a full disk shows here, not as a SIGBUS later.
    std::shared_ptr<Store> store = object->store;
    // The file name is computed while the store and key are read under the lock.
    std::string name = store ? file_name(*store, object->key, object->variant) : std::string();
    // The file takes the name of any older object of the URL: the journal says that this one is
    // being written before the file is made, so that no older line vouches for it after a crash.
    if (store) journal_add(object);
    // File creation and mapping run unlocked; WRITING and the writer's reference keep others from
    // evicting or mapping the object.
    lock.unlock();
    if (store) journals_flush();
    const StoreFile file = store ? create_file(object, name, capacity) : StoreFile::Failed;
    const bool disk = file == StoreFile::Created;
    const bool store_full = file == StoreFile::DiskFull;
    // Three outcomes are possible: a created file is mapped shared; a failed store or no store
    // falls back to anonymous memory; a full disk gets no map and the write fails.
    void* map = MAP_FAILED;
    if (disk) {
        map = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, object->fd.get(), 0);
    } else if (!store_full) {
        // A store that failed has logged why.
        if (!store) putlog(LOG_DEBUG | LOG_CACHE, "%s", cache_texts::kMemoryOnly);
        map = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    // errno is saved right after mmap, before memcpy or madvise can change it.
    int map_error = errno;
    if (map != MAP_FAILED) {
        // The header is written at offset 0, and add appends the body after it.
        std::memcpy(map, header_text.data(), header_text.size());
        madvise(map, capacity, MADV_RANDOM);
    }
    lock.lock();
    if (store_full) store->full = true;
    // Failure undoes the reservation and the writer's reference, queues a created file for
    // removal, and drops the object.
    if (map == MAP_FAILED) {
        if (!store_full) {
            putlog(LOG_ERRORS | LOG_CACHE, cache_texts::kMmapFailed, object->key.c_str(), map_error,
                   strerror(map_error));
            putlog(LOG_ERRORS | LOG_CACHE, cache_texts::kMemoryState, static_cast<ll>(mem_objects_),
                   static_cast<ull>(mem_bytes_), static_cast<ull>(options_.memory_size),
                   static_cast<ull>(options_.memory_free_extra));
        }
        map_unreserve(capacity);
        object->refcount--;
        object->fd.reset();
        if (disk) unlink_list_add(name);
        drop(object);
        return false;
    }
    // The mapping keeps the file alive, so the descriptor is closed.
    object->fd.reset();  // the map holds the file
    object->data = static_cast<char*>(map);
    object->capacity = capacity;
    // size starts at the header length, and add grows it up to capacity.
    object->size = header_text.size();
    object->flags |= CACHE_MEM;
    map_counted(object);
    // A file-backed object is charged to its store and journaled again, now with CACHE_DISK set.
    if (disk) {
        object->flags |= CACHE_DISK;
        store->objects++;
        disk_charge(object, capacity);
        if (store->bytes > store->size_limit) store->full = true;
        journal_add(object);
    } else {
        // Clearing the store marks the object as memory-only for every later disk check.
        object->store.reset();
    }
    putlog(LOG_DEBUG | LOG_CACHE, cache_texts::kHeaderOffset, static_cast<ull>(object->size));
    return true;
}

// The copy runs outside the mutex: the bounds are checked first, and the new size is published
// afterwards.
bool CacheSection::add(CacheMap* object, std::string_view data) {
    char* target = nullptr;
    {
        Lock lock(table_mutex_);
        if (!(object->flags & CACHE_WRITING) || (object->flags & CACHE_INVALID)) return false;
        // Example: capacity 1300, size 1200 and 150 new bytes give 1350, so the object is dropped.
        if (object->size + data.size() > object->capacity) {
            // More than the answer declared: never kept.
            drop(object);
            return false;
        }
        target = object->data + object->size;
    }
    // Only the writer touches the bytes past `size`, and the map stays while it holds it.
    std::memcpy(target, data.data(), data.size());
    Lock lock(table_mutex_);
    // The object is checked again because it may have been invalidated while unlocked; the copied
    // bytes are then simply never counted.
    if (!(object->flags & CACHE_WRITING) || (object->flags & CACHE_INVALID)) return false;
    object->size += data.size();
    // Waiting readers are woken only when someone besides the writer holds the object.
    if (object->refcount > 1) object->cond.notify_all();
    return true;
}

// ---- closing and invalidating ----

void CacheSection::release(CacheMap* object, bool commit, bool writer) {
    {
        Lock lock(table_mutex_);
        // The checksum is taken only for a committed, complete write into a store that has md5
        // enabled.
        const bool checksum = writer && commit && (object->flags & CACHE_WRITING) &&
                              !(object->flags & CACHE_INVALID) && object->store &&
                              object->store->md5 && object->size == object->capacity;
        if (checksum) {
            // The body is complete and only this writer touches it: the checksum is taken
            // outside the mutex, before the object is published as complete.
            const char* data = object->data;
            const uint64_t size = object->size;
            // The mutex is released for the digest so that readers are not blocked on it.
            lock.unlock();
            std::string sum = md5_string(std::string_view(data, size));
            lock.lock();
            object->md5 = std::move(sum);
        }
        // The reference is given up only after md5 is set, so the object is published complete
        // with its checksum.
        close_unlocked(object, commit, writer);
    }
    journals_flush();
}

// The reference count must be positive; the writer handle's close decides the write's fate.
void CacheSection::close_unlocked(CacheMap* object, bool commit, bool writer) {
    FRELLA_ASSERT(object->refcount > 0);
    object->refcount--;
    if (writer && (object->flags & CACHE_WRITING)) {
        // A write that ends without commit, or short of its declared length, is never served:
        // readers following it end their connections instead of sending a short body.
        if (!commit || object->size != object->capacity || (object->flags & CACHE_INVALID)) {
            invalidate_unlocked(object);
            return;
        }
        // Clearing WRITING here is what makes readers see the object as complete.
        object->flags &= ~(CACHE_WRITING | CACHE_BUFFERWAIT);
        const uint64_t body = object->size - object->header_length;
        // An empty body is always discarded; with a minimum of 500, a 400-byte body is discarded
        // too.
        if (body == 0 || body < options_.min_object_size) {
            if (options_.min_object_size != 0)
                putlog(LOG_DEBUG | LOG_CACHE, cache_texts::kMinSize, static_cast<ull>(body),
                       static_cast<ull>(options_.min_object_size));
            invalidate_unlocked(object);
            return;
        }
        // Both mtime and atime are set, and a journal line records the finished object.
        touch_unlocked(object, true);
        // Readers waiting in read_at or read_filebuf wake up and see the end of the body.
        object->cond.notify_all();
        return;
    }
    // For a reader, an invalid object is removed by its last holder; a valid one only has its
    // atime renewed.
    if (object->flags & CACHE_INVALID) {
        if (object->refcount == 0) remove(object);
        return;
    }
    object->atime = now();
}

// The journal line is written only on the first invalidation.
void CacheSection::invalidate_unlocked(CacheMap* object) {
    if (!(object->flags & CACHE_INVALID)) {
        putlog(LOG_DEBUG | LOG_CACHE, cache_texts::kInvalidated, object->key.c_str());
        object->flags |= CACHE_INVALID;
        journal_add(object);
    }
    // An unheld object is removed completely right away.
    if (object->refcount == 0) {
        remove(object);
        return;
    }
    // Held: out of the table now, so that the URL can be cached anew; its file goes now too (a
    // new object of the URL makes a file of its own, and the map stays valid until released).
    if (std::unique_ptr<CacheMap> taken = table_take(object)) detached_.push_back(std::move(taken));
    if (object->flags & CACHE_DISK) disk_delete(object);
    // Clearing WRITING wakes the waiting readers, which then see CACHE_INVALID and stop.
    if (object->flags & CACHE_WRITING) {
        object->flags &= ~CACHE_WRITING;
        object->cond.notify_all();
    }
}

// Only unheld objects may be removed; the object is looked for in the table first, then among the
// detached ones.
void CacheSection::remove(CacheMap* object) {
    FRELLA_ASSERT(object->refcount == 0);
    if (object->flags & CACHE_MEM) mem_delete(object);
    if (object->flags & CACHE_DISK) disk_delete(object);
    if (table_take(object)) return;
    auto d = std::find_if(detached_.begin(), detached_.end(),
                          [object](const auto& held) { return held.get() == object; });
    if (d != detached_.end()) detached_.erase(d);
}

// The header is reset so that acquire parses it again after the file is mapped anew.
void CacheSection::mem_delete(CacheMap* object) {
    putlog(LOG_DEBUG | LOG_CACHE, cache_texts::kUnmapping, object->key.c_str());
    object->header.reset();
    if (object->data) munmap(object->data, object->capacity);
    object->data = nullptr;
    object->fd.reset();
    mem_objects_--;
    // The byte count is clamped like in map_unreserve.
    mem_bytes_ -= std::min(mem_bytes_, object->capacity);
    mapped_.erase(object);
    object->flags &= ~CACHE_MEM;
    performance_log().cache_mmaps_deleted.add(1);
}

// The file is queued for removal rather than unlinked here; a store with an empty path has no file
// name to queue.
void CacheSection::disk_delete(CacheMap* object) {
    putlog(LOG_DEBUG | LOG_CACHE, cache_texts::kUnlinking, object->key.c_str());
    Store& store = *object->store;
    if (!store.path.empty()) unlink_list_add(file_name(store, object->key, object->variant));
    disk_uncharge(object);
    if (store.objects > 0) store.objects--;
    object->flags &= ~CACHE_DISK;
}

// The handle is closed and the reference cleared, so the caller's ref is empty afterwards.
void CacheSection::invalidate(CacheRef& ref) {
    if (!ref || !ref->get()) return;
    CacheMap* object = ref->get();
    {
        Lock lock(table_mutex_);
        invalidate_unlocked(object);
    }
    ref->close(false);
    ref.reset();
}

// The variants are collected first, because invalidate_unlocked erases table entries while the
// loop runs.
void CacheSection::invalidate_key(std::string_view url) {
    {
        Lock lock(table_mutex_);
        std::vector<CacheMap*> variants;
        auto [first, last] = table_.equal_range(std::string(url));
        for (auto it = first; it != last; ++it) variants.push_back(it->second.get());
        for (CacheMap* object : variants) invalidate_unlocked(object);
    }
    journals_flush();
}

// ---- reading ----

int64_t CacheSection::read_at(CacheMap* object, uint64_t offset, char* area, int64_t want) {
    // offset counts from the start of the body. The result is -1 when the object was invalidated,
    // 0 at the end, and otherwise the number of bytes copied.
    Lock lock(table_mutex_);
    if (offset == 0 && (object->flags & CACHE_WRITING))
        putlog(LOG_DEBUG | LOG_CACHE, "%s", cache_texts::kSendingWritten);
    for (;;) {
        if (object->flags & CACHE_INVALID) return -1;
        // Example: header 300, offset 0 and size 800 copy min(500, want) bytes.
        const uint64_t start = object->header_length + offset;
        if (object->size > start) {
            // Bytes past `size` are only ever touched by the writer: these stay as they are.
            const uint64_t n =
                std::min<uint64_t>(object->size - start, static_cast<uint64_t>(want));
            std::memcpy(area, object->data + start, n);
            return static_cast<int64_t>(n);
        }
        // With the writer finished and nothing past offset, the body has ended.
        if (!(object->flags & CACHE_WRITING)) return 0;
        object->cond.wait(lock);
    }
}

// The body's current size is used as the read offset, so the Filebuf must hold only bytes of this
// body.
CacheRead CacheSection::read_filebuf(CacheMap* object, Filebuf& body) {
    Lock lock(table_mutex_);
    if (object->flags & CACHE_WRITING)
        putlog(LOG_DEBUG | LOG_CACHE, "%s", cache_texts::kReadingWritten);
    for (;;) {
        if (object->flags & CACHE_INVALID) return CacheRead::Cut;
        const uint64_t start = object->header_length + body.size();
        if (object->size > start)
            body.add(std::string_view(object->data + start, object->size - start));
        if (!(object->flags & CACHE_WRITING)) return CacheRead::Complete;
        object->cond.wait(lock);
    }
}

// A copy of the header is returned, so the caller never shares the stored one.
std::unique_ptr<HttpHeader> CacheSection::cachemap_headers(CacheMap* object) {
    Lock lock(table_mutex_);
    return object->header ? http_header_dup(*object->header) : nullptr;
}

CacheSection::ServeView CacheSection::serve_view(CacheMap* object) {
    Lock lock(table_mutex_);
    return serve_view_unlocked(object);
}

// The body view points into the map, which stays mapped as long as the object is held.
CacheSection::ServeView CacheSection::serve_view_unlocked(CacheMap* object) {
    ServeView view;
    if (object->header) view.header = http_header_dup(*object->header);
    view.mtime = object->mtime;
    view.flags = object->flags;
    // The view counts as complete only when the object is neither being written nor invalid and is
    // mapped.
    view.complete = !(object->flags & (CACHE_WRITING | CACHE_INVALID)) && object->data &&
                    object->size >= object->header_length;
    if (view.complete)
        view.body = std::string_view(object->data + object->header_length,
                                     object->size - object->header_length);
    return view;
}

// This returns the declared length, not the number of bytes present so far.
uint64_t CacheSection::get_cachemap_size(CacheMap* object) {
    Lock lock(table_mutex_);
    return object->header ? object->header->content_length : 0;
}

time_t CacheSection::get_mtime(CacheMap* object) {
    Lock lock(table_mutex_);
    return object->mtime;
}

time_t CacheSection::get_lmtime(CacheMap* object) {
    Lock lock(table_mutex_);
    return object->lastmod;
}

// The flag accessors take the table mutex because writers change the flags under it.
uint32_t CacheSection::flag_get(CacheMap* object) {
    Lock lock(table_mutex_);
    return object->flags;
}

void CacheSection::flag_set(CacheMap* object, uint32_t bits) {
    Lock lock(table_mutex_);
    object->flags |= bits;
}

void CacheSection::flag_unset(CacheMap* object, uint32_t bits) {
    Lock lock(table_mutex_);
    object->flags &= ~bits;
}

// Bits with an empty name are skipped; for flags 0b101 the names of bits 0 and 2 are joined with
// ", ".
std::string CacheSection::flag_string(uint32_t flags) {
    std::string text;
    for (size_t bit = 0; bit < std::size(cache_texts::kFlagNames); ++bit) {
        if (!(flags & (1u << bit)) || cache_texts::kFlagNames[bit][0] == '\0') continue;
        if (!text.empty()) text += ", ";
        text += cache_texts::kFlagNames[bit];
    }
    return text;
}

// Every touch writes a journal line.
void CacheSection::touch_unlocked(CacheMap* object, bool also_mtime) {
    object->atime = now();
    if (also_mtime) object->mtime = object->atime;
    journal_add(object);
}

void CacheSection::touch(CacheMap* object, bool also_mtime) {
    {
        Lock lock(table_mutex_);
        touch_unlocked(object, also_mtime);
    }
    journals_flush();
}

// A successful revalidation clears VALIDATE and EXPIRED and makes the object fresh from now.
void CacheSection::validated(CacheMap* object) {
    {
        Lock lock(table_mutex_);
        object->flags &= ~(CACHE_VALIDATE | CACHE_EXPIRED);
        touch_unlocked(object, true);
    }
    journals_flush();
}

namespace {

/// The header lines a 304 refreshes in the stored answer, with the record field each one is
/// parsed into (none when it is kept only as a line).
struct RenewedLine {
    // The header name is compared without regard to case.
    std::string_view name;
    // A null member means the line has no parsed field of its own.
    std::string HttpHeader::*field;
};
// Date and ETag are kept only as lines, while the other three also update parsed fields.
constexpr RenewedLine kRenewedLines[] = {{"Date", nullptr},
                                         {"Expires", &HttpHeader::expires},
                                         {"Cache-Control", &HttpHeader::cache_control},
                                         {"Last-Modified", &HttpHeader::last_modified},
                                         {"ETag", nullptr}};

// Header names match regardless of case.
bool named(const HeaderLine& line, std::string_view name) {
    return header_strings::iequals(line.name, name);
}

/// What an answer's freshness is read from: its Expires, Last-Modified and Cache-Control.
std::string freshness_lines(const HttpHeader& header) {
    // The parsed fields and the raw lines are both included, so a change in either shows up.
    std::string text = header.expires + "\n" + header.last_modified + "\n" + header.cache_control;
    for (const HeaderLine& line : header.headers)
        if (named(line, "Expires") || named(line, "Last-Modified") || named(line, "Cache-Control"))
            text.append("\n").append(line.name).append(": ").append(line.value);
    return text;
}

/// The stored header text with the lines the 304 renews in place of its own (the request
/// values recorded for Vary stay).
std::string renewed_text(std::string_view stored, const HttpHeader& not_modified) {
    // The 304's lines come first, and the parsed field is used only when the 304 has no such line.
    std::string added;
    std::vector<std::string_view> replaced;
    for (const RenewedLine& renewed : kRenewedLines) {
        const size_t before = added.size();
        for (const HeaderLine& line : not_modified.headers)
            if (named(line, renewed.name))
                added.append(renewed.name).append(": ").append(line.value).append("\r\n");
        if (added.size() == before && renewed.field && !(not_modified.*renewed.field).empty())
            added.append(renewed.name)
                .append(": ")
                .append(not_modified.*renewed.field)
                .append("\r\n");
        // A stored line is dropped only for names the 304 actually renewed.
        if (added.size() != before) replaced.push_back(renewed.name);
    }
    std::string text;
    while (!stored.empty()) {
        const size_t end = stored.find('\n');
        // The last line may lack a newline and is still taken.
        std::string_view line = stored.substr(0, end == std::string_view::npos ? end : end + 1);
        stored.remove_prefix(line.size());
        std::string_view bare = line;
        while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
        // Parsing stops at the first blank line, and anything after it is ignored.
        if (bare.empty()) break;  // the empty line that ends the header
        const size_t colon = bare.find(':');
        std::string_view name = header_strings::trim_blanks(bare.substr(0, colon));
        // Lines without a colon, such as the status line, are always kept.
        const bool renewed = colon != std::string_view::npos &&
                             std::any_of(replaced.begin(), replaced.end(), [&](std::string_view r) {
                                 return header_strings::iequals(name, r);
                             });
        // Example: stored "Date: a" and "X: y" with a 304 carrying "Date: b" yields X: y, then
        // Date: b, then the blank line.
        if (!renewed) text.append(bare).append("\r\n");
    }
    return text.append(added).append("\r\n");
}

}  // namespace

// The in-memory header is always renewed; the file is rewritten only when the object is
// file-backed, mapped and complete and its freshness lines changed.
void CacheSection::renew_header(CacheRef& ref, const ClientConnection* connection,
                                const HttpHeader& not_modified) {
    CacheMap* object = ref ? ref->get() : nullptr;
    if (!object) return;
    std::string stored_text;
    {
        Lock lock(table_mutex_);
        if (!object->header) return;
        HttpHeader& stored = *object->header;
        // A file is mapped anew after a restart or a cleaning, and its header read again: it
        // is rewritten when what the freshness is read from changed (not for a new Date alone).
        const bool in_file = (object->flags & CACHE_DISK) && object->data &&
                             !(object->flags & (CACHE_WRITING | CACHE_INVALID));
        const std::string before = in_file ? freshness_lines(stored) : std::string();
        for (const RenewedLine& renewed : kRenewedLines) {
            auto given = [&](const HeaderLine& line) { return named(line, renewed.name); };
            const bool in_lines =
                std::any_of(not_modified.headers.begin(), not_modified.headers.end(), given);
            const bool in_field = renewed.field && !(not_modified.*renewed.field).empty();
            if (!in_lines && !in_field) continue;
            // The stored lines of that name are replaced by the 304's lines, or removed when only
            // the parsed field was given.
            std::erase_if(stored.headers, given);
            for (const HeaderLine& line : not_modified.headers)
                if (given(line)) stored.headers.push_back(line);
            if (renewed.field) stored.*renewed.field = not_modified.*renewed.field;
        }
        // The dates and directives are read again at the next check.
        object->parsed.done = false;
        if (in_file && freshness_lines(stored) != before)
            stored_text.assign(object->data, object->header_length);
    }
    if (stored_text.empty()) return;
    // The renewed header seldom has the stored one's length, and the body follows it in the
    // file: the object is written anew, in a file of its own, with the same body.
    if (CacheRef renewed = rewrite(object, connection, renewed_text(stored_text, not_modified)))
        ref = std::move(renewed);
}

// A new object is created with the new header, the old body is copied into it, and the old object
// is invalidated; a reader handle on the new object is returned.
CacheRef CacheSection::rewrite(CacheMap* old, const ClientConnection* connection,
                               const std::string& header_text) {
    std::unique_ptr<HttpHeader> header = http_header_parse_response(header_text);
    if (!header) return {};
    CacheRef writer;
    std::string_view body;
    {
        Lock lock(table_mutex_);
        if (old->flags & CACHE_INVALID) return {};
        CacheMap* object =
            create(connection, old->key, old->variant, CACHE_WRITING | (old->flags & CACHE_FORCE));
        if (!prepare_write(lock, object, std::move(header), header_text)) return {};
        writer = std::make_shared<CacheHandle>(*this, object, true);
        // Complete, and held by the caller: the old map stays as it is.
        body = std::string_view(old->data + old->header_length, old->size - old->header_length);
    }
    CacheMap* object = writer->get();
    // add fails when the new header's Content-Length does not fit the old body; the writer handle
    // then cuts the write on destruction.
    if (!add(object, body)) return {};
    CacheRef reader;
    {
        Lock lock(table_mutex_);
        if (object->flags & CACHE_INVALID) return {};
        // In the same store the file's name is the new object's now: the old one leaves
        // without removing it.
        if ((old->flags & CACHE_DISK) && (object->flags & CACHE_DISK) && old->store &&
            old->store == object->store) {
            Store& store = *old->store;
            disk_uncharge(old);
            if (store.objects > 0) store.objects--;
            old->flags &= ~CACHE_DISK;
        }
        invalidate_unlocked(old);
        // The reader's reference is added before the writer closes, so the committed object is
        // never left unheld.
        object->refcount++;
        reader = std::make_shared<CacheHandle>(*this, object, false);
    }
    writer->close(true);
    journals_flush();
    return reader;
}

// The figures are read under the lock and the page is sent after it is released; transferred is
// clamped to 0 before the header is complete.
void CacheSection::send_status(ClientConnection& connection, CacheMap* object) {
    uint64_t transferred = 0, declared = 0;
    time_t mtime = 0;
    {
        Lock lock(table_mutex_);
        transferred =
            object->size > object->header_length ? object->size - object->header_length : 0;
        declared = object->header ? object->header->content_length : 0;
        mtime = object->mtime;
    }
    std::map<std::string, std::string>& variables = connection.txn.variables;
    variables["TRANSFERRED"] = std::to_string(transferred);
    variables["MTIME"] = std::to_string(static_cast<unsigned long>(mtime));
    variables["SIZE"] = std::to_string(declared);
    template_send(connection, "downloading", 200);
}

// Every table entry for the URL counts, whatever its flags.
bool CacheSection::exists(std::string_view url) {
    Lock lock(table_mutex_);
    return table_.count(std::string(url)) > 0;
}

// ---- cleaning ----

void CacheSection::clean() {
    // clean takes the lock itself, and clean_unlocked expects the caller to hold it.
    Lock lock(table_mutex_);
    clean_unlocked();
}

void CacheSection::clean_unlocked() {
    // cleaning_ stops the clean that invalidation can trigger from running inside itself.
    if (cleaning_) return;
    const Options& o = options_;
    const time_t t_now = now();
    // Within clean_interval of the last cleaning, the function only warns, once until warning_ is
    // reset, and returns.
    if (clean_threshold_ != 0 && t_now < clean_threshold_ + static_cast<time_t>(o.clean_interval)) {
        if (warning_ < 1) {
            if (mem_bytes_ > o.memory_size || mem_objects_ >= CACHE_MAX_MEMENTRIES) {
                putlog(LOG_WARNINGS | LOG_CACHE, cache_texts::kCannotClean,
                       static_cast<ll>(mem_objects_), static_cast<ull>(mem_bytes_),
                       static_cast<ull>(o.memory_size), static_cast<ull>(o.memory_free_extra),
                       static_cast<int>(clean_threshold_ + o.clean_interval - t_now));
                putlog(LOG_WARNINGS | LOG_CACHE, cache_texts::kTooLess,
                       static_cast<ull>(o.memory_size), static_cast<ull>(o.memory_free_extra));
            }
            for (const auto& store : stores_) {
                if (store->bytes <= store->size_limit) continue;
                putlog(LOG_WARNINGS | LOG_CACHE, cache_texts::kStoreLine, store->path.c_str(),
                       static_cast<ll>(store->objects), static_cast<ull>(store->bytes),
                       percent(store->bytes, store->size_limit));
                putlog(LOG_WARNINGS | LOG_CACHE, cache_texts::kStoreUnder, store->path.c_str());
            }
            warning_ = 1;
        }
        return;
    }
    putlog(LOG_CACHE, "%s", cache_texts::kCleaningTriggered);
    cleaning_ = true;
    time_t oldest = 0, newest = 0;
    bool any = false;
    // Only unheld objects set the time range that the thresholds step through.
    for (const auto& [key, object] : table_) {
        if (object->refcount > 0) continue;
        if (!any || object->atime < oldest) oldest = object->atime;
        if (!any || object->atime > newest) newest = object->atime;
        any = true;
    }
    if (!any) {
        clean_threshold_ = 0;
        putlog(LOG_CACHE, "%s", cache_texts::kNoObjects);
        cleaning_ = false;
        return;
    }
    for (const auto& store : stores_) {
        if (store->path.empty()) continue;
        putlog(LOG_CACHE, cache_texts::kBeforeStore, store->path.c_str(),
               static_cast<ll>(store->objects), static_cast<ull>(store->bytes),
               percent(store->bytes, store->size_limit), store->full ? 1 : 0);
        if (store->full || store->bytes >= store->size_limit) {
            // Example: bytes 50,000,000 with clean_amount 0 use 10,000,000, giving a target of
            // 40,000,000.
            const uint64_t amount = store->clean_amount > 9999999 ? store->clean_amount : 10000000;
            store->target = store->bytes - std::min(store->bytes, amount);
        } else {
            store->target = store->size_limit;
        }
    }
    putlog(LOG_CACHE, cache_texts::kBeforeMemory, static_cast<ll>(mem_objects_),
           static_cast<ull>(mem_bytes_), percent(mem_bytes_, o.memory_size));
    uint64_t memory_target = o.memory_size;
    // Over its size, the memory target drops by memory_free_extra.
    if (mem_bytes_ > o.memory_size) memory_target -= std::min(memory_target, o.memory_free_extra);
    // With 1500 or more mapped objects, the count limit falls to 500.
    const int64_t count_limit = mem_objects_ < 1500 ? CACHE_MAX_MEMENTRIES : 500;
    // Example: oldest 1000 and newest 2280 give a step of 11, so at most about 117 rounds run.
    const time_t step = (newest - oldest) / 128 + 1;
    for (time_t t = oldest + step;; t += step) {
        clean_threshold_ = t;
        std::vector<CacheMap*> visit;
        for (const auto& [key, object] : table_)
            if (object->refcount == 0) visit.push_back(object.get());
        for (CacheMap* object : visit) {
            // Discard objects past 60 seconds are invalidated in every round, whatever their
            // atime.
            if ((object->flags & CACHE_DISCARD) && t_now - object->mtime > kDiscardAfter) {
                invalidate_unlocked(object);
                continue;
            }
            if (object->atime > t) continue;
            FRELLA_ASSERT(object->flags & (CACHE_MEM | CACHE_DISK));
            if (object->flags & CACHE_DISK) {
                FRELLA_ASSERT(object->store);
                // A disk object in a store over its target is removed entirely; otherwise the
                // store is no longer marked full.
                if (object->store->bytes > object->store->target) {
                    invalidate_unlocked(object);
                    continue;
                }
                object->store->full = false;
            }
            // Under memory pressure a file-backed object is only unmapped, while a memory-only one
            // is invalidated.
            if ((object->flags & CACHE_MEM) &&
                (mem_bytes_ > memory_target || mem_objects_ > count_limit)) {
                if (object->flags & CACHE_DISK)
                    mem_delete(object);
                else
                    invalidate_unlocked(object);
            }
        }
        // The loop stops once the threshold passes the newest atime or every target is met.
        if (t > newest || cleaned_enough(memory_target, count_limit)) break;
    }
    // The threshold is the time of the cleaning, so that the interval counts from now.
    clean_threshold_ = t_now;
    putlog(LOG_CACHE, cache_texts::kAfterMemory, static_cast<ll>(mem_objects_),
           static_cast<ull>(mem_bytes_), percent(mem_bytes_, o.memory_size));
    // warning_ becomes 2 when memory still lacks its spare room after cleaning, and 0 otherwise.
    if (mem_bytes_ + o.memory_free_extra > o.memory_size) {
        putlog(LOG_CACHE, "%s", cache_texts::kUnderdimensioned);
        warning_ = 2;
    } else {
        warning_ = 0;
    }
    for (const auto& store : stores_)
        putlog(LOG_CACHE, cache_texts::kAfterStore, store->path.c_str(),
               static_cast<ll>(store->objects), static_cast<ull>(store->bytes),
               percent(store->bytes, store->size_limit), store->full ? 1 : 0);
    cleaning_ = false;
}

// Stores without a path are ignored.
bool CacheSection::cleaned_enough(uint64_t memory_target, int64_t count_limit) const {
    if (mem_bytes_ > memory_target || mem_objects_ > count_limit) return false;
    for (const auto& store : stores_)
        if (!store->path.empty() && store->bytes > store->target) return false;
    return true;
}

// Unmaps every unheld mapped object, ignoring the interval and the targets; objects without a file
// are removed, and file-backed ones stay to be mapped again.
void CacheSection::force_clean() {
    Lock lock(table_mutex_);
    std::vector<CacheMap*> unheld;
    for (const auto& [key, object] : table_)
        if (object->refcount == 0) unheld.push_back(object.get());
    putlog(LOG_DEBUG | LOG_CACHE, cache_texts::kFlushing, static_cast<unsigned>(unheld.size()));
    for (CacheMap* object : unheld) {
        if (object->flags & CACHE_MEM) mem_delete(object);
        if (!(object->flags & CACHE_DISK)) remove(object);
    }
}

// ---- figures and rows ----

CacheFigures CacheSection::figures() {
    // objects counts every table entry, mapped or not; detached objects are not counted.
    Lock lock(table_mutex_);
    CacheFigures f;
    f.objects = static_cast<int64_t>(table_.size());
    f.mapped = mem_objects_;
    f.mapped_bytes = mem_bytes_;
    f.memory_size = options_.memory_size;
    f.warning = warning_;
    return f;
}

// The limit is applied while collecting, before sorting, so the rows are the first ones in table
// order, sorted by key afterwards.
std::vector<CacheSection::ObjectRow> CacheSection::object_rows(size_t limit) {
    Lock lock(table_mutex_);
    std::vector<ObjectRow> rows;
    for (const auto& [key, o] : table_) {
        if (rows.size() >= limit) break;
        rows.push_back({key, o->flags, o->size, o->atime, o->mtime, o->expires, o->lastmod,
                        o->refcount, o->store ? o->store->path : std::string()});
    }
    std::sort(rows.begin(), rows.end(),
              [](const ObjectRow& a, const ObjectRow& b) { return a.key < b.key; });
    return rows;
}

// The newest variant is reported, whatever its flags.
std::optional<CacheSection::ObjectInfo> CacheSection::object_info(std::string_view url) {
    Lock lock(table_mutex_);
    // The newest variant.
    const CacheMap* newest = nullptr;
    auto [first, last] = table_.equal_range(std::string(url));
    for (auto it = first; it != last; ++it)
        if (!newest || it->second->mtime > newest->mtime) newest = it->second.get();
    if (!newest) return std::nullopt;
    const CacheMap& o = *newest;
    ObjectInfo info{
        o.key,           o.store ? file_name(*o.store, o.key, o.variant) : std::string(),
        o.md5,           std::string(),
        o.flags,         o.size,
        o.header_length, o.atime,
        o.mtime,         o.expires,
        o.lastmod,       o.refcount};
    // Only a mapped object's header is at hand; reading a file back is not worth the lock.
    if (o.data && o.header_length <= o.size) info.header_text.assign(o.data, o.header_length);
    return info;
}

// The stores are listed in stores_ order, read under the table mutex.
std::vector<CacheSection::StoreRow> CacheSection::store_rows() {
    Lock lock(table_mutex_);
    std::vector<StoreRow> rows;
    for (const auto& s : stores_)
        rows.push_back({s->path, s->objects, s->bytes, s->size_limit, s->full});
    return rows;
}
