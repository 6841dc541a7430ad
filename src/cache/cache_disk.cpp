// Cache disk stores: object files, journals (append, rewrite, replay at start-up), the deletion
// thread and the graceful exit. File-system work happens outside the table mutex.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "cache/cache.h"
#include "cache/cache_texts.h"
#include "config/profile.h"
#include "http/connection.h"
#include "logging/log.h"
#include "runtime/hash.h"
#include "runtime/md5.h"
#include "stats/performance_log.h"

namespace {

using ull = unsigned long long;
using ll = long long;

// Optional callback, set through set_file_created_hook, that create_file calls with the file's
// name after each file it creates and reserves; while null, nothing is called.
void (*file_created_hook)(const std::string& name) = nullptr;

/// Least seconds between two rewrites of a journal that were not forced.
constexpr time_t kRewriteInterval = 30;
/// Flags a journal line may leave on a rebuilt object; the rest are run-time states.
constexpr uint32_t kRunTimeFlags = CACHE_EXPIRED | CACHE_VALIDATE | CACHE_PREFETCHED |
                                   CACHE_VIOLATION | CACHE_BUFFERWAIT | CACHE_COND | CACHE_MEM |
                                   CACHE_OFFLINE;

// Reads the seven fields of one configured store by fixed position (0 enabled, 1 comment, 2
// profiles, 3 path, 4 size limit, 5 clean amount, 6 md5 check); fields 0 and 6 count as true when
// non-zero, and the run-time counters keep their defaults.
std::unique_ptr<Store> store_from_item(const Item& item) {
    const FieldVector& f = item.fields;
    auto made = std::make_unique<Store>();
    Store& store = *made;
    store.enabled = f[0].value != 0;
    store.comment = f[1].text;
    store.profiles = f[2].strings;
    store.path = f[3].text;
    store.size_limit = f[4].lvalue;
    store.clean_amount = f[5].lvalue;
    store.md5 = f[6].value != 0;
    return made;
}

// found reports only whether the open succeeded, so an existing empty file (found, empty text)
// differs from a missing one; the file is read in 64 KiB pieces, EINTR is retried, and end of file
// or a read error ends the loop with whatever was read so far.
std::string read_whole(const std::string& name, bool& found) {
    std::string text;
    UniqueFd fd(open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    found = static_cast<bool>(fd);
    if (!fd) return text;
    char area[65536];
    for (;;) {
        ssize_t n = read(fd.get(), area, sizeof area);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(area, static_cast<size_t>(n));
    }
    return text;
}

// Loops over short writes until the whole view is written; a write returning zero counts as
// failure so the loop cannot spin forever, and errno is left for the caller to log.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

/// The allocation unit of the file system that holds path (a block when it cannot be asked).
uint64_t file_system_block(const std::string& path) {
    struct statvfs fs {};
    if (statvfs(path.c_str(), &fs) < 0) return 4096;
    // The fragment size is preferred, the block size is the fallback, and a file system reporting
    // zero for both also gets 4096.
    const uint64_t block = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    return block ? block : 4096;
}

// Copies an object's journalled fields into a record; the flags become an int and both times
// become unsigned 64-bit seconds.
JournalRecord record_of(const CacheMap& object) {
    JournalRecord r;
    r.flags = static_cast<int>(object.flags);
    r.url = object.key;
    r.size = object.size;
    r.mtime = static_cast<uint64_t>(object.mtime);
    r.atime = static_cast<uint64_t>(object.atime);
    r.min_age = object.min_age;
    r.max_age = object.max_age;
    r.default_age = object.default_age;
    r.lm_factor = object.lm_factor;
    r.md5 = object.md5;
    r.variant = object.variant;
    return r;
}

}  // namespace

// The subdirectory is the low byte of the key's hash in two hex digits (a hash of 163 gives
// "/a3/"), and it depends on the key alone, so every variant of one URL lands in the same
// subdirectory under different MD5 names.
std::string CacheSection::file_name(const Store& store, std::string_view key,
                                    const std::string& variant) const {
    char dir[8];
    snprintf(dir, sizeof dir, "/%.2x/", hash_key(256, key) & 0xff);
    // A URL holds no TAB: a variant's name never meets another URL's.
    if (variant.empty()) return store.path + dir + md5_string(key);
    return store.path + dir + md5_string(std::string(key) + "\t" + variant);
}

// ---- object files ----

CacheSection::StoreFile CacheSection::create_file(CacheMap* object, const std::string& name,
                                                  uint64_t capacity) {
    // ENOSPC maps to DiskFull and every other error to Failed, so the caller can tell a full disk
    // from other failures.
    auto failed = [](int error) {
        return error == ENOSPC ? StoreFile::DiskFull : StoreFile::Failed;
    };
    // Only the last directory level is created, so the store's own path must already exist; EEXIST
    // is the normal case after the first file of that subdirectory.
    std::string dir = name.substr(0, name.rfind('/'));
    if (mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST) {
        int error = errno;
        putlog(LOG_ERRORS | LOG_CACHE, cache_texts::kDirFailed, dir.c_str(), error,
               strerror(error));
        putlog(LOG_ERRORS | LOG_CACHE, cache_texts::kDirStructure, dir.c_str());
        return failed(error);
    }
    {
        // A deletion still waiting for this name would remove the new file: it goes now, and
        // an older object's file (still mapped by its readers) leaves the name to the new one.
        std::lock_guard<std::mutex> lock(unlink_mutex_);
        unlink_list_zap(name);
        unlink(name.c_str());
    }
    // O_EXCL makes the open fail if a file of this name appeared again after the unlink above,
    // rather than sharing it.
    UniqueFd fd(open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        int error = errno;
        putlog(LOG_ERRORS | LOG_CACHE, cache_texts::kDirFailed, name.c_str(), error,
               strerror(error));
        return failed(error);
    }
    // posix_fallocate returns its error number instead of setting errno, hence rc for the log; on
    // failure the new file is closed and removed so no half-reserved file stays under the name.
    int rc = posix_fallocate(fd.get(), 0, static_cast<off_t>(capacity));
    if (rc != 0) {
        putlog(LOG_WARNINGS | LOG_CACHE, cache_texts::kFallocateFailed, name.c_str(), rc,
               strerror(rc));
        fd.reset();
        unlink(name.c_str());
        return failed(rc);
    }
    // On success the object owns the open descriptor.
    object->fd = std::move(fd);
    if (file_created_hook) file_created_hook(name);
    return StoreFile::Created;
}

void CacheSection::set_file_created_hook(void (*hook)(const std::string& name)) {
    file_created_hook = hook;
}

// Called and returns with lock held; while it is released for the open, mmap and MD5, loading and
// the extra reference make other threads wait on cond and keep the object from being removed, and
// every failure path returns the reservation and drops the object.
bool CacheSection::map_from_disk(Lock& lock, CacheMap* object) {
    // Counted before it is made, as every map; without room the copy stays on disk unused.
    const uint64_t reserved = object->size;
    if (!map_reserve(object, reserved)) return false;
    object->loading = true;
    object->refcount++;
    const std::string name = file_name(*object->store, object->key, object->variant);
    const bool check = object->store->md5;
    const std::string expected = object->md5;
    lock.unlock();
    UniqueFd fd(open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    void* map = MAP_FAILED;
    // A file of length zero is never mapped, so it takes the same failure path as a file that
    // would not open.
    if (fd && fstat(fd.get(), &st) == 0 && st.st_size > 0)
        map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd.get(), 0);
    const uint64_t length = static_cast<uint64_t>(st.st_size);
    std::string sum;
    if (map != MAP_FAILED && check)
        sum = md5_string(std::string_view(static_cast<const char*>(map), length));
    lock.lock();
    object->loading = false;
    object->refcount--;
    object->cond.notify_all();
    if (map == MAP_FAILED) {
        map_unreserve(reserved);
        putlog(LOG_ERRORS | LOG_CACHE, cache_texts::kOpenFailed, name.c_str());
        drop(object);
        return false;
    }
    // An MD5 that is empty, "0" or starts with '(' counts as never recorded: no comparison is made
    // and the computed sum is adopted below.
    const bool unknown = expected.empty() || expected == "0" || expected[0] == '(';
    if (check && !unknown && sum != expected) {
        putlog(LOG_ERRORS | LOG_CACHE, cache_texts::kMd5Mismatch, object->key.c_str(),
               expected.c_str(), sum.c_str());
        munmap(map, length);
        map_unreserve(reserved);
        drop(object);
        return false;
    }
    if (check && unknown) object->md5 = sum;
    // When the file's length differs from the recorded size, the store is recharged for the real
    // length and a corrected journal line is queued.
    if (length != object->size) {
        putlog(LOG_WARNINGS | LOG_CACHE, "%s", cache_texts::kMetaMismatch);
        disk_uncharge(object);
        disk_charge(object, length);
        object->size = length;
        journal_add(object);
    }
    object->data = static_cast<char*>(map);
    object->capacity = length;
    object->flags |= CACHE_MEM;
    // The file's own length is what is mapped.
    mem_bytes_ = mem_bytes_ - std::min(mem_bytes_, reserved) + length;
    map_counted(object);
    return true;
}

void CacheSection::disk_charge(CacheMap* object, uint64_t length) {
    // A file takes whole blocks: ten thousand small answers fill ten thousand blocks.
    Store& store = *object->store;
    const uint64_t block = store.block ? store.block : 1;
    // Rounds up to whole blocks: with 4096-byte blocks, 5000 bytes charge 8192, 4096 charge 4096
    // and 0 charge 0; a block of zero is treated as one byte.
    object->disk_bytes = length / block * block + (length % block ? block : 0);
    store.bytes += object->disk_bytes;
}

void CacheSection::disk_uncharge(CacheMap* object) {
    if (object->store) {
        Store& store = *object->store;
        // Clamped so a store's total never wraps below zero; an object without a store only has
        // its own charge cleared.
        store.bytes -= std::min(store.bytes, object->disk_bytes);
    }
    object->disk_bytes = 0;
}

std::shared_ptr<Store> CacheSection::select_store(const ClientConnection* connection) {
    // Mode 0 picks the store with the fewest bytes, mode 1 the lowest percentage of its limit; any
    // other mode selects no store.
    if (options_.store_selection != 0 && options_.store_selection != 1) return nullptr;
    std::shared_ptr<Store> best;
    for (const auto& store : stores_) {
        if (!store->enabled || store->path.empty() || store->size_limit == 0) continue;
        // A store over its limit is marked full here and is skipped while the flag stays set.
        if (store->bytes > store->size_limit) store->full = true;
        if (store->full) continue;
        // With a connection the store's profiles must match the connection's; without one, only
        // stores with no profiles qualify.
        if (connection ? !profile_find(connection->profiles, store->profiles)
                       : !store->profiles.empty())
            continue;
        if (!best) {
            best = store;
        } else if (options_.store_selection == 0) {
            if (store->bytes < best->bytes) best = store;
        } else if (store->bytes * 100 / store->size_limit < best->bytes * 100 / best->size_limit) {
            best = store;
        }
    }
    return best;
}

// ---- journals ----

void CacheSection::journal_add(CacheMap* object) {
    // Objects without a store path are not journalled; the line is only queued in the store's
    // pending text, guarded by table_mutex_ since journals_flush takes it under that mutex, and
    // written by the next flush.
    if (!object->store || object->store->path.empty()) return;
    std::string line = journal_line_format(record_of(*object));
    if (line.empty()) return;
    object->store->pending.append(line).append("\n");
    journal_dirty_ = true;
}

void CacheSection::journals_flush() {
    // The flag is cleared before work starts, so a line added during this flush sets it again and
    // is picked up by the next call.
    if (!journal_dirty_.exchange(false)) return;
    std::vector<std::shared_ptr<Store>> stores;
    uint64_t limit = 0;
    {
        Lock lock(table_mutex_);
        stores = stores_;
        limit = options_.journal_limit;
    }
    for (const auto& store : stores) {
        // The journal mutex orders this append against journal_write from stores_update and
        // graceful_exit; pending is swapped out under the table mutex so the file I/O below runs
        // without it.
        std::lock_guard<std::mutex> journal(store->journal_mutex);
        std::string lines;
        {
            Lock lock(table_mutex_);
            lines.swap(store->pending);
        }
        if (lines.empty()) continue;
        std::string name = store->path + "/journal";
        // The append descriptor is opened on the first flush after start-up or after a rewrite
        // closed it.
        if (!store->journal_fd) {
            store->journal_fd.reset(
                open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!store->journal_fd) {
                putlog(LOG_ERRORS | LOG_CACHE, cache_texts::kJournalOpenFailed, "journal_add",
                       errno, strerror(errno), name.c_str());
                continue;
            }
            putlog(LOG_CACHE, cache_texts::kJournalOpened, name.c_str());
        }
        if (!write_all(store->journal_fd.get(), lines))
            putlog(LOG_ERRORS | LOG_CACHE, cache_texts::kJournalWriteFailed, "journal_add", errno,
                   strerror(errno), store->journal_fd.get(), name.c_str());
        // Counting the newlines of what was taken keeps journal_lines as the number of lines
        // appended since the last rewrite, which starts a rewrite once it reaches the configured
        // limit.
        for (char c : lines) store->journal_lines += c == '\n';
        if (store->journal_lines >= limit) journal_write(*store, false);
    }
}

// Callers hold store.journal_mutex; the new journal is written to journal.new, synced and renamed
// over journal, so a crash leaves either the old or the complete new file.
void CacheSection::journal_write(Store& store, bool force) {
    const time_t t_now = now();
    // A skipped rewrite is retried at the next append: the count stays past the limit.
    if (!force && store.last_rewrite != 0 && t_now - store.last_rewrite < kRewriteInterval) return;
    putlog(LOG_CACHE, cache_texts::kJournalWriting, store.path.c_str());
    std::string text;
    {
        Lock lock(table_mutex_);
        for (const auto& [key, object] : table_) {
            // Only objects of this store that have a disk copy are written, one line each, from
            // the table as it is under the mutex.
            if (object->store.get() != &store || !(object->flags & CACHE_DISK)) continue;
            std::string line = journal_line_format(record_of(*object));
            if (!line.empty()) text.append(line).append("\n");
        }
        // The lines waiting are older than this picture of the store.
        store.pending.clear();
    }
    const std::string name = store.path + "/journal";
    const std::string fresh = name + ".new";
    UniqueFd fd(open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        putlog(LOG_ERRORS | LOG_CACHE, cache_texts::kJournalNewFailed, fresh.c_str());
        return;
    }
    if (!write_all(fd.get(), text) || fsync(fd.get()) < 0) {
        putlog(LOG_ERRORS | LOG_CACHE, cache_texts::kJournalSyncFailed, "journal_write", errno,
               strerror(errno));
        return;
    }
    fd.reset();
    // The old append descriptor is synced and closed before the rename; the next flush reopens the
    // new file.
    if (store.journal_fd) fsync(store.journal_fd.get());
    store.journal_fd.reset();
    // On any failure the line count and last rewrite time stay, so the old journal remains in use
    // and a later append tries again.
    if (rename(fresh.c_str(), name.c_str()) < 0) {
        putlog(LOG_ERRORS | LOG_CACHE, cache_texts::kJournalRenameFailed, "journal_write", errno,
               strerror(errno));
        return;
    }
    store.journal_lines = 0;
    store.last_rewrite = t_now;
}

void CacheSection::journal_read(const std::shared_ptr<Store>& store) {
    bool found = false;
    std::string text = read_whole(store->path + "/journal", found);
    // journal.new is read only when journal itself cannot be opened.
    if (!found) text = read_whole(store->path + "/journal.new", found);
    if (!found) {
        putlog(LOG_WARNINGS | LOG_CACHE, cache_texts::kJournalMissing, store->path.c_str());
        return;
    }
    putlog(LOG_CACHE, cache_texts::kJournalReading, store->path.c_str());
    // Later lines of an object (a URL's variant) replace earlier ones.
    std::unordered_map<std::string, JournalRecord> latest;
    // Keyed by URL, TAB and variant, so of several lines for one object only the last read
    // survives.
    int skipped = journal_read_text(
        text, [&](const JournalRecord& r) { latest[r.url + "\t" + r.variant] = r; });
    if (skipped > 0)
        putlog(LOG_WARNINGS | LOG_CACHE, cache_texts::kJournalSkipped, store->path.c_str(),
               skipped);
    Lock lock(table_mutex_);
    for (auto& entry : latest) {
        const JournalRecord& r = entry.second;
        const std::string& url = r.url;
        // Run-time states are stripped, and only objects whose remaining flags are exactly
        // CACHE_DISK, optionally with CACHE_FORCE, are rebuilt; any other line has its file queued
        // for deletion, with a warning unless it was marked invalid.
        const uint32_t flags = static_cast<uint32_t>(r.flags) & ~kRunTimeFlags;
        if (flags != CACHE_DISK && (flags & ~CACHE_FORCE) != CACHE_DISK) {
            if (!(flags & CACHE_INVALID))
                putlog(LOG_WARNINGS | LOG_CACHE, cache_texts::kFinalInvalid, url.c_str(), r.flags);
            unlink_list_add(file_name(*store, url, r.variant));
            continue;
        }
        CacheMap* held = nullptr;
        // The table holds several entries per URL, one per variant, so the matching variant is
        // searched among them.
        auto [first, last] = table_.equal_range(url);
        for (auto it = first; it != last; ++it)
            if (it->second->variant == r.variant) held = it->second.get();
        if (held) {
            // An entry in use, or newer than the journal line, wins; otherwise its memory and disk
            // accounting are released before it leaves the table.
            if (held->refcount > 0 || held->mtime > static_cast<time_t>(r.mtime)) continue;
            if (held->flags & CACHE_MEM) mem_delete(held);
            if ((held->flags & CACHE_DISK) && held->store) {
                disk_uncharge(held);
                held->store->objects--;
            }
            table_take(held);
        }
        auto object = std::make_unique<CacheMap>();
        object->key = url;
        object->variant = r.variant;
        object->flags = flags;
        object->store = store;
        object->size = object->capacity = r.size;
        object->mtime = static_cast<time_t>(r.mtime);
        object->atime = static_cast<time_t>(r.atime);
        // A line with fewer than nine fields carries no refresh values, so select_refresh chooses
        // them; the MD5 is only taken from lines with at least ten fields.
        if (r.fields >= 9) {
            object->min_age = r.min_age;
            object->max_age = r.max_age;
            object->default_age = r.default_age;
            object->lm_factor = r.lm_factor;
        } else {
            select_refresh(nullptr, object.get());
        }
        if (r.fields >= 10) object->md5 = r.md5;
        store->objects++;
        disk_charge(object.get(), r.size);
        table_.emplace(url, std::move(object));
    }
}

void CacheSection::stores_update() {
    std::vector<std::shared_ptr<Store>> fresh;
    std::vector<std::shared_ptr<Store>> to_read;
    // The stores' file systems are asked before the mutex is taken.
    std::vector<std::unique_ptr<Store>> configured_stores;
    // Disabled stores, stores without a path and stores with a zero limit are left out, and each
    // store's block size is asked before the mutex is taken.
    for (const auto& item : subsections[0].items) {
        std::unique_ptr<Store> made = store_from_item(item);
        Store& configured = *made;
        if (!configured.enabled || configured.path.empty() || configured.size_limit == 0) continue;
        // Trailing slashes are dropped so "/cache/" and "/cache" match one store, while "/" keeps
        // its slash.
        while (configured.path.size() > 1 && configured.path.back() == '/')
            configured.path.pop_back();
        configured.block = file_system_block(configured.path);
        configured_stores.push_back(std::move(made));
    }
    Lock lock(table_mutex_);
    for (const auto& made : configured_stores) {
        Store& configured = *made;
        std::shared_ptr<Store> store;
        // A store is matched by path, so a reconfigured store keeps its counters and objects and
        // only a new path is queued for a journal read.
        for (const auto& old : stores_)
            if (old->path == configured.path) store = old;
        if (!store) {
            store = std::make_shared<Store>();
            to_read.push_back(store);
        }
        // The run-time counters stay: they count the objects held now, in use or not.
        store->enabled = true;
        store->comment = configured.comment;
        store->profiles = configured.profiles;
        store->path = configured.path;
        store->size_limit = configured.size_limit;
        store->clean_amount = configured.clean_amount;
        store->md5 = configured.md5;
        // The block is changed only while the store holds no objects, so all disk_bytes charged to
        // one store were rounded with the same block.
        if (store->objects == 0) store->block = configured.block;
        fresh.push_back(store);
    }
    // Objects of a store that is gone stay while mapped, as memory objects.
    std::vector<CacheMap*> orphans;
    // Objects are collected first because remove changes table_, which is being iterated.
    for (const auto& [key, object] : table_) {
        if (!object->store) continue;
        bool kept = false;
        for (const auto& store : fresh) kept = kept || store == object->store;
        if (!kept) orphans.push_back(object.get());
    }
    for (CacheMap* object : orphans) {
        object->flags &= ~CACHE_DISK;
        object->disk_bytes = 0;
        object->store.reset();
        // An orphan not mapped and not in use is removed at once; the others stay as memory
        // objects without a store.
        if (!(object->flags & CACHE_MEM) && object->refcount == 0) remove(object);
    }
    stores_ = fresh;
    lock.unlock();
    // New stores have their journal replayed outside the table mutex and then rewritten at once to
    // hold only the surviving objects.
    for (const auto& store : to_read) {
        journal_read(store);
        std::lock_guard<std::mutex> journal(store->journal_mutex);
        journal_write(*store, true);
    }
}

// ---- deletion thread and exit ----

void CacheSection::unlink_list_add(std::string name) {
    {
        std::lock_guard<std::mutex> lock(unlink_mutex_);
        unlink_list_.push_back(std::move(name));
    }
    // The deletion thread is woken after the mutex is released.
    unlink_cond_.notify_one();
}

// Caller holds unlink_mutex_; every queued entry with this name is removed, not only the first.
void CacheSection::unlink_list_zap(const std::string& name) {
    std::erase(unlink_list_, name);
}

void CacheSection::unlink_run() {
    for (;;) {
        std::string name;
        size_t left = 0;
        int error = 0;
        {
            std::unique_lock<std::mutex> lock(unlink_mutex_);
            // Waits at most one second, so the journal flush below also runs about once a second
            // when nothing is queued.
            unlink_cond_.wait_for(lock, std::chrono::seconds(1),
                                  [this] { return !unlink_list_.empty(); });
            if (!unlink_list_.empty()) {
                name = std::move(unlink_list_.front());
                unlink_list_.pop_front();
                // Under the list's mutex, so that a new file of the same name is never removed.
                if (unlink(name.c_str()) < 0 && errno != ENOENT) error = errno;
                left = unlink_list_.size();
            }
        }
        if (error != 0)
            putlog(LOG_WARNINGS | LOG_CACHE, cache_texts::kDeleteFailed, name.c_str(),
                   static_cast<unsigned>(left));
        journals_flush();
        // Each pass removes at most one file, and after a removal the thread pauses 10 ms before
        // the next.
        if (!name.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Thread entry point taking the section as an untyped pointer; unlink_run never returns.
void CacheSection::unlink_thread(void* section) {
    static_cast<CacheSection*>(section)->unlink_run();
}

void CacheSection::graceful_exit() {
    putlog(LOG_CACHE, "%s", cache_texts::kGracefulStart);
    {
        std::lock_guard<std::mutex> lock(unlink_mutex_);
        // Every queued file is removed at once on this thread instead of by the deletion thread's
        // paced loop, with errors not checked.
        for (const std::string& name : unlink_list_) unlink(name.c_str());
        unlink_list_.clear();
    }
    std::vector<std::shared_ptr<Store>> stores;
    {
        Lock lock(table_mutex_);
        stores = stores_;
    }
    // A forced rewrite of each store's journal covers all disk objects of that store, including
    // those whose lines were still pending.
    for (const auto& store : stores) {
        std::lock_guard<std::mutex> journal(store->journal_mutex);
        journal_write(*store, true);
    }
    putlog(LOG_CACHE, "%s", cache_texts::kGracefulDone);
}
