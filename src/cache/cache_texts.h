// Exact texts of the cache's log lines and views.
#pragma once

namespace cache_texts {

// The fourteen names are reached only by position, so inserting, removing or reordering one shifts
// every name after it; the empty string at index 9 holds that position so the four names after it
// keep theirs.
inline constexpr const char* kFlagNames[] = {
    "CACHE_WRITING",   "CACHE_INVALID",    "CACHE_EXPIRED", "CACHE_VALIDATE", "CACHE_PREFETCHED",
    "CACHE_VIOLATION", "CACHE_OFFLINE",    "CACHE_DISK",    "CACHE_MEM",      "",
    "CACHE_CLEAN",     "CACHE_BUFFERWAIT", "CACHE_DISCARD", "CACHE_FORCE"};

inline constexpr const char* kInvalidObject = "object is invalid";
inline constexpr const char* kPrefetchRecreate =
    "attempted to recreate cached file within prefetch window";
inline constexpr const char* kRecreating = "recreating file";
inline constexpr const char* kMetaMismatch = "file meta information didn't match journaled data";
// Formats whose %llu conversions take unsigned long long, so a uint64_t or other size has to be
// cast before it is passed, as the views do.
inline constexpr const char* kOpenFailed = "failed to open cache file: %s";
inline constexpr const char* kUncachable = "refresh: uncachable: %s";
inline constexpr const char* kExceedsMax = "file size: %llu exceeds maxsize: %llu";
inline constexpr const char* kHeaderOffset = "cache header offset: %llu";
inline constexpr const char* kCorrupt = "corrupt object: %s";
// A generic pattern: one string, then a number and a string inside the brackets.
inline constexpr const char* kDirFailed = "%s [%d:%s]";
inline constexpr const char* kDirStructure =
    "store: %s: failed to create cache directory structure";
inline constexpr const char* kMemoryOnly = "caching only in memory";
inline constexpr const char* kInvalidating =
    "invalidating object: file size: %llu exceeds maxsize: %llu";
// The call name inside the brackets is fixed text; its %d and %s come before the three %llu sizes,
// and all six arguments go in that order.
inline constexpr const char* kResizeFailed =
    "%s: [system: ftruncate:%d:%s] failed to resize [%llu] memory map from %llu to %llu";
inline constexpr const char* kMmapFailed = "%s: [system: mmap:%d:%s] unable to create memory map";
inline constexpr const char* kMremapFailed =
    "%s: [system: p_mremap:%d:%s] unable to create memory map";
inline constexpr const char* kFallocateFailed =
    "%s: [system: posix_fallocate:%d:%s] store full, object not kept";
// Adjacent string literals join at compile time into one format: one %lld count, then three %llu
// byte figures.
inline constexpr const char* kMemoryState =
    "cache: memory: %lld objects, %llu bytes, Memory cache size: %llu bytes, Memory free extra: "
    "%llu bytes";
// Starts with a %s name, then the %lld object count and the %llu byte total.
inline constexpr const char* kNoRoom =
    "%s: not kept: no room to map it: %lld objects, %llu bytes mapped and in use";
inline constexpr const char* kMinSize = "file size: %llu less than minsize: %llu";
inline constexpr const char* kInvalidated = "invalidated: %s";
inline constexpr const char* kUnmapping = "unmapping: %s";
inline constexpr const char* kUnlinking = "unlinking: %s";
inline constexpr const char* kDeleteFailed = "%s: delete failed, another %u to be deleted";
inline constexpr const char* kJournalOpened = "opened new %s";
inline constexpr const char* kJournalOpenFailed = "%s: [system: open:%d:%s] unable to open file %s";
inline constexpr const char* kJournalWriteFailed =
    "%s: [system: write:%d:%s] failed to write to [%d] %s";
inline constexpr const char* kJournalWriting = "writing new journal for %s";
inline constexpr const char* kJournalNewFailed = "failed to open new journal: %s";
inline constexpr const char* kJournalSyncFailed =
    "%s: [system: fsync:%d:%s] unable to write in journal";
inline constexpr const char* kJournalRenameFailed =
    "%s: [system: rename:%d:%s] journal rename failed";
inline constexpr const char* kJournalMissing =
    "store: %s journal missing, all cached objects have been lost";
inline constexpr const char* kJournalReading = "reading journal: %s";
inline constexpr const char* kJournalSkipped = "store: %s: %d journal lines could not be read";
inline constexpr const char* kFinalInvalid = "object %s final state was invalid: %d";
inline constexpr const char* kKeyRefused = "refusing to cache a URL that cannot be journaled";
inline constexpr const char* kMd5Mismatch = "%s: mismatch, expected: [%s] got: [%s]";
inline constexpr const char* kCleaningTriggered = "cleaning triggered";
inline constexpr const char* kNoObjects = "no new objects to clean";
// The four names in the bracket pair by position with "%lld:%llu %llu:%llu", and the trailing %d
// is the number of seconds.
inline constexpr const char* kCannotClean =
    "memory: [objects:bytes max_size:free_extra - %lld:%llu %llu:%llu] can not clean for next %d "
    "seconds";
inline constexpr const char* kTooLess =
    "Memory cache size: %llu bytes, Memory free extra: %llu bytes maybe too less, if system has "
    "more free memory - increase Memory cache size, else increase Memory free extra";
// The %% prints a literal percent sign, so the %u value appears as, for example, "used: 87%".
inline constexpr const char* kStoreLine =
    "disk store: %s, entries: %lld entries, bytes: %llu, used: %u%%";
inline constexpr const char* kStoreUnder =
    "disk store %s is underdimensioned, please consider increasing it";
// Shares its layout with kAfterStore (%s, %lld, %llu, %u%%, %d), so both lines can be filled from
// the same arguments.
inline constexpr const char* kBeforeStore =
    "before cleaning: disk store: %s, entries: %lld entries, bytes: %llu, used: %u%%, diskfull: %d";
inline constexpr const char* kBeforeMemory =
    "before cleaning: memory: %lld entries, bytes %llu, used: %u%%";
inline constexpr const char* kAfterMemory =
    "after cleaning: memory: %lld entries, bytes %llu, used: %u%%";
inline constexpr const char* kUnderdimensioned =
    "memory cache: underdimensioned, please consider increasing memory cache size";
inline constexpr const char* kAfterStore =
    "after cleaning: disk store: %s, entries: %lld entries, bytes: %llu, used: %u%%, diskfull: %d";
// Takes an unsigned count (%u).
inline constexpr const char* kFlushing = "flushing %u objects from the memory";
inline constexpr const char* kGracefulStart = "starting graceful exit";
inline constexpr const char* kGracefulDone = "graceful exit done";
inline constexpr const char* kSendingWritten = "sending file while being written";
inline constexpr const char* kReadingWritten = "reading file while being written";
// The header texts from here to kRequestCacheControl each take one string.
inline constexpr const char* kFileExpires = "file expires header: %s";
inline constexpr const char* kFileLastModified = "file last-modified header: %s";
inline constexpr const char* kFileCacheControl = "file cache-control header: %s";
// %lu expects an unsigned long, unlike the %llu used for the sizes above.
inline constexpr const char* kLmFactor = "lmtime factor: %lu";
inline constexpr const char* kRequestCacheControl = "request cache-control header: %s";

}  // namespace cache_texts
