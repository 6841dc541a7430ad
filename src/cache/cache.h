// The cache store: a URL-keyed table of answers (header text and body) in memory maps, some
// backed by files in disk stores with journals, read by many connections while being written.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cache/journal.h"
#include "config/section.h"
#include "runtime/compat.h"

struct ClientConnection;
struct HttpHeader;
class Filebuf;
class Socket;

/// Object flags (CacheMap::flags); flag_string prints their names.
enum : uint32_t {
    CACHE_WRITING = 0x1,       ///< a connection is writing the object
    CACHE_INVALID = 0x2,       ///< never served; removed when its last holder leaves
    CACHE_EXPIRED = 0x4,       ///< not fresh
    CACHE_VALIDATE = 0x8,      ///< must be validated with the origin before use
    CACHE_PREFETCHED = 0x10,   ///< protected from recreation during the prefetch window
    CACHE_VIOLATION = 0x20,    ///< the stored answer said no-cache
    CACHE_OFFLINE = 0x40,      ///< open mode only: served whatever its freshness
    CACHE_DISK = 0x80,         ///< backed by a file in a store
    CACHE_MEM = 0x100,         ///< currently mapped
    CACHE_COND = 0x200,        ///< created for writing (readers may wait on it)
    CACHE_CLEAN = 0x400,       ///< the body passed the content filters
    CACHE_BUFFERWAIT = 0x800,  ///< the writer gave up waiting; readers get the status page
    CACHE_DISCARD = 0x1000,    ///< kept for at most 60 seconds after storing
    CACHE_FORCE = 0x2000,      ///< kept whatever the refresh rule and the size limit say
};

/// Most objects mapped at once (`max_mementries`): every map is counted before it is made, and
/// past this the least recently used unheld objects make room or the answer is not kept.
inline constexpr int64_t CACHE_MAX_MEMENTRIES = 2000;
/// Most variants of one URL (answers told apart by the request headers their Vary names); a
/// new one beyond drops the one used least recently.
inline constexpr size_t CACHE_MAX_VARIANTS = 8;

/// One disk store (an item of the first subsection) with its run-time state.
struct Store {
    bool enabled = false;
    std::string comment;
    StringList profiles;
    std::string path;  ///< empty: memory only
    uint64_t size_limit = 0;
    uint64_t clean_amount = 0;
    bool md5 = false;

    // Run-time state, under the table mutex.
    int64_t objects = 0;
    uint64_t bytes = 0;     ///< what the files take on disk, in whole file-system blocks
    uint64_t block = 4096;  ///< the file system's allocation unit, read when the store is set up
    bool full = false;
    uint64_t target = 0;  ///< cleaning target in bytes
    /// The journal: lines are queued under the table mutex and written outside it.
    std::mutex journal_mutex;  ///< the descriptor, the count and the rewrite
    UniqueFd journal_fd;
    uint64_t journal_lines = 0;
    time_t last_rewrite = 0;  ///< 0: never rewritten
    std::string pending;      ///< appended lines not yet written (table mutex)
};

/// One refresh rule (an item of the second subsection).
struct Refresh {
    bool enabled = false;
    std::string comment;
    StringList profiles;
    bool cacheable = true;
    uint64_t min_age = 0, max_age = 0, default_age = 0;
    unsigned lm_factor = 0;
};

/// One cached object: the answer's header text followed by its body, in one map.
struct CacheMap {
    std::condition_variable cond;  ///< readers of an object being written wait here
    UniqueFd fd;                   ///< the file while the object is written or mapped
    std::string key;               ///< the URL
    /// Tells the URL's variants apart: empty for an answer without Vary, else a digest of the
    /// request values its Vary names (and of its coding when it varies by Accept-Encoding).
    std::string variant;
    char* data = nullptr;  ///< the map, or none
    int refcount = 0;
    uint64_t size = 0;        ///< bytes used in the map
    uint64_t capacity = 0;    ///< bytes mapped (and the file's length)
    uint64_t disk_bytes = 0;  ///< what the file is counted for in its store's bytes
    uint64_t header_length = 0;
    uint32_t flags = 0;
    std::unique_ptr<HttpHeader> header;  ///< the stored answer's header, parsed
    std::shared_ptr<Store> store;        ///< none: memory only
    std::string md5 = "0";
    time_t atime = 0, mtime = 0, expires = 0, lmexpiry = 0, lastmod = 0;
    uint64_t min_age = 0, max_age = 0, default_age = 0;
    unsigned lm_factor = 0;
    /// A reader is mapping the file outside the mutex; others wait on `cond`.
    bool loading = false;
    /// What the stored header says about freshness, read once (dates and Cache-Control).
    struct Parsed {
        bool done = false;
        time_t expires = 0;      ///< Expires, 1 for one that is no date, 0 for none
        time_t lastmod = 0;      ///< Last-Modified, 0 for none
        int64_t max_age = -1;    ///< s-maxage, else max-age; -1 for none
        bool expired = false;    ///< must-revalidate, proxy-revalidate, no-cache or no-store
        bool violation = false;  ///< no-cache or no-store
    } parsed;
};

class CacheSection;

/// A reference to an object; gives it back when dropped (a write never committed is
/// invalidated, so that its readers stop instead of serving a short body).
struct CacheHandle {
    CacheHandle(CacheSection& cache, CacheMap* object, bool writer)
        : cache_(cache), object_(object), writer_(writer) {}
    ~CacheHandle();
    CacheHandle(const CacheHandle&) = delete;
    CacheHandle& operator=(const CacheHandle&) = delete;
    CacheMap* get() const { return object_; }
    /// Gives the reference back now; commit finishes a written object.
    void close(bool commit);

private:
    CacheSection& cache_;
    CacheMap* object_;
    bool writer_;  ///< the handle of the connection writing the object
};
using CacheRef = std::shared_ptr<CacheHandle>;

/// Outcome of sending or reading an object that may still be written.
enum class CacheRead { Complete, Cut };

/// Figures of the views and the statistics.
struct CacheFigures {
    int64_t objects = 0, mapped = 0;
    uint64_t mapped_bytes = 0, memory_size = 0;
    int warning = 0;
};

/// The options of the cache section (its globals).
struct CacheOptions {
    bool caching = false, serve_violations = false;
    uint64_t memory_size = 0, memory_free_extra = 0, min_object_size = 0, max_object_size = 0;
    int prefetch_window = 0, icp_port = 0, icp_timeout = 0, store_selection = 0;
    uint64_t journal_limit = 128000, clean_interval = 30;
    std::string icp_address;  ///< where ICP queries are answered; empty: every address
};

/// The cache section's settings, one immutable snapshot: its options and refresh rules. The
/// stores' counters and the object table are running state and stay in the section, under its
/// table mutex.
struct CacheSettings {
    CacheOptions options;
    std::vector<Refresh> refresh;
};

/// The section "cache": options, disk stores, refresh rules, and the object table.
class CacheSection : public SettingsSection<CacheSettings> {
public:
    CacheSection();
    /// From a given schema document (tests).
    explicit CacheSection(const tinyxml2::XMLDocument& schema);
    ~CacheSection() override;

    void update() override;

    /// Opens the URL's object for reading (mode without CACHE_WRITING; the newest variant) or
    /// creates it for writing (header_text the answer's header, which tells its variant); none
    /// when there is nothing to use.
    CacheRef cache_open(const ClientConnection* connection, std::string_view url,
                        std::string_view header_text, uint32_t mode);
    /// Appends bytes to an object being written. True when they were appended; false when
    /// the object is no longer being written (it was dropped, or these bytes dropped it).
    bool add(CacheMap* object, std::string_view data);
    /// Marks the object invalid and gives the caller's reference back.
    void invalidate(CacheRef& ref);
    /// Invalidates the URL's object when there is one.
    void invalidate_key(std::string_view url);
    /// Copies body bytes from offset into area (at most want), following a writer: the bytes
    /// copied, 0 at the end of a complete body, -1 when the writer gave up.
    int64_t read_at(CacheMap* object, uint64_t offset, char* area, int64_t want);
    /// The body in a buffer, following a writer; Cut when the writer gave up.
    CacheRead read_filebuf(CacheMap* object, Filebuf& body);
    /// A parsed copy of the stored header, or none.
    std::unique_ptr<HttpHeader> cachemap_headers(CacheMap* object);
    /// What serving a copy needs, taken under one lock: the header, mtime and flags, and the
    /// body of an object that was complete (its map stays as it is while the reference is
    /// held, so it is sent without the lock).
    struct ServeView {
        std::unique_ptr<HttpHeader> header;
        time_t mtime = 0;
        uint32_t flags = 0;
        bool complete = false;
        std::string_view body;
    };
    ServeView serve_view(CacheMap* object);
    /// A request's lookup under one lock: the URL's variant for the request opened for reading,
    /// whether it must be validated first (check), and its serving state. No ref when there is
    /// nothing to use.
    struct RequestOpen {
        CacheRef ref;
        bool validate = false;
        ServeView view;
        /// No ref: the URL's object was one a refresh rule marks not cacheable (it is gone now).
        bool ruled_out = false;
    };
    /// `key`: the object's key when it is not the request's URL.
    RequestOpen open_for_request(const ClientConnection* connection, const HttpHeader& request,
                                 bool offline, std::string_view key = {});
    uint64_t get_cachemap_size(CacheMap* object);
    time_t get_mtime(CacheMap* object);
    time_t get_lmtime(CacheMap* object);
    uint32_t flag_get(CacheMap* object);
    void flag_set(CacheMap* object, uint32_t bits);
    void flag_unset(CacheMap* object, uint32_t bits);
    static std::string flag_string(uint32_t flags);
    /// Sets atime (and mtime) to now.
    void touch(CacheMap* object, bool also_mtime);
    /// A successful validation: fresh again from now, not to be validated.
    void validated(CacheMap* object);
    /// Takes the freshness lines of the origin's 304 (Date, Expires, Cache-Control,
    /// Last-Modified, ETag) into the stored header, in place of the stored ones. An object in a
    /// store is written anew with the renewed header (its file holds the header before the
    /// body), and `ref` then holds the new object.
    void renew_header(CacheRef& ref, const ClientConnection* connection,
                      const HttpHeader& not_modified);
    bool exists(std::string_view url);
    /// The "downloading" page for an object still being written: the bytes so far, its time
    /// and its declared length.
    void send_status(ClientConnection& connection, CacheMap* object);
    /// Applies the request's Cache-Control to an object opened for it; true (and
    /// CACHE_VALIDATE set) when the object must be validated with the origin first.
    bool check(CacheMap* object, const HttpHeader& request);
    void clean();
    void force_clean();
    /// Writes the journals and deletes what waits for deletion (TERM, HUP).
    void graceful_exit();
    /// The deletion thread: removes the files of dropped objects, for ever.
    static void unlink_thread(void* section);
    /// Writes queued journal lines (called outside the table mutex).
    void journals_flush();

    /// Whether caching is on in pinned (a request's configuration), else in the current
    /// settings.
    bool caching(const ConfigSet* pinned = nullptr) const;
    CacheFigures figures();
    /// Rows of the views: one per object (key, flags, size, times), stores.
    struct ObjectRow {
        std::string key;
        uint32_t flags;
        uint64_t size;
        time_t atime, mtime, expires, lastmod;
        int refcount;
        std::string store;
    };
    std::vector<ObjectRow> object_rows(size_t limit);
    struct StoreRow {
        std::string path;
        int64_t objects;
        uint64_t bytes, size_limit;
        bool full;
    };
    std::vector<StoreRow> store_rows();
    /// One object in full for the "cache" command's page; none when the URL is not stored.
    struct ObjectInfo {
        std::string key, file, md5, header_text;
        uint32_t flags;
        uint64_t size, header_length;
        time_t atime, mtime, expires, lastmod;
        int refcount;
    };
    std::optional<ObjectInfo> object_info(std::string_view url);

    static const std::vector<FieldSpec>& global_layout();
    static const std::vector<FieldSpec>& store_layout();
    static const std::vector<FieldSpec>& refresh_layout();

    using Options = CacheOptions;
    /// The current options.
    Options options_get() const;

    // Test hooks: move the clock (seconds added to now) without sleeping.
    static void clock_shift(int64_t seconds);
    static time_t now();
    /// Test hook: called with an object file's name right after the file was made, before
    /// anything is written to it (what a crash at that moment leaves behind).
    static void set_file_created_hook(void (*hook)(const std::string& name));

private:
    friend struct CacheHandle;
    using Lock = std::unique_lock<std::mutex>;

    void release(CacheMap* object, bool commit, bool writer);
    void close_unlocked(CacheMap* object, bool commit, bool writer);
    bool cleaned_enough(uint64_t memory_target, int64_t count_limit) const;
    void invalidate_unlocked(CacheMap* object);
    int add_unlocked(CacheMap* object, std::string_view data);
    CacheRef open_write(const ClientConnection* connection, std::string_view url,
                        std::string_view header_text, uint32_t mode);
    bool variant_room(const std::string& url);
    CacheMap* pick_variant(Lock& lock, const std::string& url, const HttpHeader* request,
                           uint32_t mode, bool* ruled_out = nullptr);
    std::unique_ptr<CacheMap> table_take(CacheMap* object);
    CacheRef rewrite(CacheMap* old, const ClientConnection* connection,
                     const std::string& header_text);
    bool prepare_write(Lock& lock, CacheMap* object, std::unique_ptr<HttpHeader> header,
                       std::string_view header_text);
    /// How making an object's store file ended.
    enum class StoreFile {
        Created,   ///< object->fd holds the file, its space reserved
        DiskFull,  ///< the store has no room (ENOSPC at any step)
        Failed,    ///< any other failure, logged
    };
    StoreFile create_file(CacheMap* object, const std::string& name, uint64_t capacity);
    void mem_delete(CacheMap* object);
    void disk_delete(CacheMap* object);
    void remove(CacheMap* object);
    void drop(CacheMap* object);
    CacheMap* create(const ClientConnection* connection, std::string_view url,
                     const std::string& variant, uint32_t mode);
    bool acquire(Lock& lock, CacheMap* object, uint32_t mode);
    bool map_from_disk(Lock& lock, CacheMap* object);
    bool md5_verify(Lock& lock, CacheMap* object);
    void select_refresh(const ClientConnection* connection, CacheMap* object);
    std::shared_ptr<Store> select_store(const ClientConnection* connection);
    void check_header(CacheMap* object);
    void parse_header(CacheMap* object);
    bool check_unlocked(CacheMap* object, const HttpHeader& request);
    ServeView serve_view_unlocked(CacheMap* object);
    void touch_unlocked(CacheMap* object, bool also_mtime);
    void after_open(CacheMap* object);
    bool map_reserve(CacheMap* object, uint64_t bytes);
    void map_unreserve(uint64_t bytes);
    void map_evict(uint64_t bytes);
    void map_counted(CacheMap* object);
    void disk_charge(CacheMap* object, uint64_t length);
    void disk_uncharge(CacheMap* object);
    void clean_unlocked();
    bool first_append(CacheMap* object);
    std::string file_name(const Store& store, std::string_view key,
                          const std::string& variant) const;

    // Journals and stores (cache_disk.cpp).
    void journal_add(CacheMap* object);
    void journal_write(Store& store, bool force);
    void journal_read(const std::shared_ptr<Store>& store);
    void stores_update();
    void unlink_list_add(std::string name);
    void unlink_list_zap(const std::string& name);
    void unlink_run();

    std::shared_ptr<const CacheSettings> settings_build() const;

    std::mutex table_mutex_;
    /// Keyed by URL; one entry per variant.
    std::unordered_multimap<std::string, std::unique_ptr<CacheMap>> table_;
    /// Invalid objects still held: out of the table, so that their URL can be cached anew.
    std::vector<std::unique_ptr<CacheMap>> detached_;
    /// The table's own copy of the options, taken at every update: the limits hold for the
    /// table shared by every request, whatever configuration a request pinned.
    Options options_;
    std::vector<std::shared_ptr<Store>> stores_;
    std::atomic<bool> journal_dirty_{false};  ///< some store has lines waiting
    /// Maps made or being made: each is counted before it is made, so that none goes past the
    /// caps while the mutex is let go for the mapping.
    int64_t mem_objects_ = 0;
    uint64_t mem_bytes_ = 0;
    /// The mapped objects: where room for a new map is found.
    std::unordered_set<CacheMap*> mapped_;
    time_t clean_threshold_ = 0;
    bool cleaning_ = false;
    int warning_ = 0;

    std::mutex unlink_mutex_;
    std::condition_variable unlink_cond_;
    std::deque<std::string> unlink_list_;
};

// ---- freshness (cache_fresh.cpp) ----

/// Whether a request may use the cache (GET in proxy form without credentials or Range), or a
/// response may be kept (200 or 302 without Location, with a length, not chunked).
bool cacheable(const HttpHeader& header);
/// Whether a cacheable answer may be kept in a cache shared by every user: not private, not
/// no-store, no Set-Cookie, a request without Authorization, and a Vary naming only headers
/// that can be matched (not "*", no credentials, none the proxy sets per client).
/// `violations`: answers that said no-cache may be kept too.
bool cache_shareable(const HttpHeader& request, const HttpHeader& response, bool violations);
/// The stored header's line that records a request header a Vary names, with its value:
/// "name: value", or the name alone when the request had none. Never sent to clients.
inline constexpr std::string_view kVariedLine = "X-Filtrella-Varied";
/// The lines recording the request's values of the headers the answer's Vary names (but
/// Accept-Encoding, matched by decoding), each ending in CRLF.
std::string cache_varied_lines(const HttpHeader& request, const HttpHeader& response);
/// Whether the request's headers equal those recorded with the stored answer for its Vary.
bool cache_vary_matches(const HttpHeader& stored, const HttpHeader& request);
/// The variant a stored answer is (CacheMap::variant): empty when it does not vary, else a
/// digest of its recorded request values and, when it varies by Accept-Encoding, its coding.
std::string cache_variant(const HttpHeader& stored);
/// How well a stored variant suits the request: 0 not at all (a recorded value differs), 1
/// coded in a coding the client does not take (it is decoded on the way), 2 not coded, 3 coded
/// in a coding the client takes.
int cache_variant_rank(const HttpHeader& stored, const HttpHeader& request);
/// An HTTP date in seconds since the epoch (GMT, whatever the local zone), or 0.
time_t cache_parse_date(std::string_view text);
/// Whether the Cache-Control value holds the directive (a token, any case).
bool cache_control_has(std::string_view value, std::string_view directive);
