// Texts of the cache on the request path.
#pragma once

namespace proto_cache_texts {
// putlog formats; each conversion must match the arguments passed in proto_cache.cpp. kValidating,
// for example, takes an int status and a string that is "NULL" when there is no Last-Modified.
inline constexpr const char* kHit = "hit: %s";
inline constexpr const char* kUnvalidated = "using unvalidated cache for failed connection";
inline constexpr const char* kValidating = "validating: server response: %d last modified: %s";
inline constexpr const char* kValidated = "validated: %s";
inline constexpr const char* kFailedValidation = "failed validation: %s";
// The value of a Warning header, not a log format. It goes on copies served expired and not
// validated.
inline constexpr const char* kStaleWarning = "110 stale cache";
inline constexpr const char* kCutShort = "[IP:%s] cached copy of %s ended before it was complete";
inline constexpr const char* kBufferTimeout = "[IP:%s] buffer timeout: %u";
}  // namespace proto_cache_texts
