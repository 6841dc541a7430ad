// Texts of the cache on the request path, and of the page of the URL command "cache".
#pragma once

namespace cache_request_texts {
// Every pattern here is a printf-style format, so each %s, %d or %u needs an argument of that type
// in that order at the call site; changing a conversion without changing its callers garbles the
// output.
inline constexpr const char* kHit = "hit: %s";
inline constexpr const char* kRecheckRules = "Please re-check rules in the Caching Section";
inline constexpr const char* kUnvalidated = "using unvalidated cache for failed connection";
inline constexpr const char* kValidating = "validating: server response: %d last modified: %s";
inline constexpr const char* kValidated = "validated: %s";
inline constexpr const char* kFailedValidation = "failed validation: %s";
// Begins with the HTTP warn-code 110, the code the standard gives to a stale response, so it must
// keep that leading number.
inline constexpr const char* kStaleWarning = "110 stale cache";
// The first %s fills the bracketed IP tag and the second names the object; both are strings.
inline constexpr const char* kCutShort = "[IP:%s] cached copy of %s ended before it was complete";
inline constexpr const char* kBufferTimeout = "[IP:%s] buffer timeout: %u";
// The conversions follow URL order: scheme, host, a numeric port (%d, so an int) and then the
// path, which is written directly after the port.
inline constexpr const char* kCacheTitle = "Cache information for %s://%s:%d%s";
inline constexpr const char* kNothingFound = "Nothing found";
// The labels from here to kCacheHeader head the rows of the "cache" command's page.
inline constexpr const char* kCacheFile = "Path";
inline constexpr const char* kCacheMemory = "memory only";
inline constexpr const char* kCacheSize = "Size";
inline constexpr const char* kCacheHeaderSize = "Header size";
inline constexpr const char* kCacheStored = "Stored";
inline constexpr const char* kCacheAccessed = "Last access";
inline constexpr const char* kCacheExpiry = "Expires";
inline constexpr const char* kCacheLastModified = "Last modified";
inline constexpr const char* kCacheAge = "Age (seconds)";
inline constexpr const char* kCacheFreshFor = "Fresh for (seconds)";
inline constexpr const char* kCacheMd5 = "MD5 sum";
inline constexpr const char* kCacheFlags = "Flags";
inline constexpr const char* kCacheReaders = "Readers";
inline constexpr const char* kCacheHeader = "Stored header";
inline constexpr const char* kMasked = "***";
}  // namespace cache_request_texts
