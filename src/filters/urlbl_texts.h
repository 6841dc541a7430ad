// Texts of the URL blacklist.
#pragma once

namespace urlbl_texts {
// printf-style formats whose arguments must match in order and type; here the client address comes
// first, then the category name.
inline constexpr const char* kMatch = "[IP:%s] match found in %s category";
inline constexpr const char* kBlocked = "blocked %s%s";
inline constexpr const char* kLoadFailed = "failed to load URL blacklist from %s";
// The count passed for %d must be an int.
inline constexpr const char* kLoaded = "loaded %d categories";
inline constexpr const char* kFilterName = "URL BlackList";
inline constexpr const char* kLogFilter = "urlbl";
inline constexpr const char* kDefaultTemplate = "blacklisted";
}  // namespace urlbl_texts
