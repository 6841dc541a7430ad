// Texts of the category cache.
#pragma once

namespace cprofiles_cache_texts {
// printf-style formats passed to putlog; each %s and %d must match the arguments at the call
// sites.
inline constexpr const char* kLookupFailed = "cProfiles: failed to lookup site: %s";
inline constexpr const char* kAdded = "cprofiles: cache[%d]: Added :%s";
inline constexpr const char* kRead = "cProfiles: read from %s, records: %d";
inline constexpr const char* kCreateFailed = "cProfiles: failed to create %s";
inline constexpr const char* kMoveFailed = "cProfiles: failed to move %s -> %s";
// save joins these to the hints directory: the .new file is written in full, then renamed over
// kCacheFile.
inline constexpr const char* kCacheFile = "cprofiles.cache";
inline constexpr const char* kCacheFileNew = "cprofiles.cache.new";
inline constexpr const char* kHintSuffix = ".cprofiles";
}  // namespace cprofiles_cache_texts
