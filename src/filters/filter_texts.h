// Texts of the URL filter.
#pragma once

namespace filter_texts {
// Filled with the client address, host and original path; host and path are joined with no
// separator, e.g. "example.org/a".
inline constexpr const char* kBlocked = "[IP:%s] blocked: %s%s";
inline constexpr const char* kFilterName = "URL Filter";
inline constexpr const char* kLogFilter = "url-filter";
inline constexpr const char* kLogReason = "-";
inline constexpr const char* kDefaultTemplate = "blocked";
// Host and normalised path, joined the same way.
inline constexpr const char* kShowTitle = "URL filter match for %s%s";
inline constexpr const char* kGlobalPolicy = "Global Policy";
inline constexpr const char* kNone = "None";
inline constexpr const char* kEntryDisabled =
    "url filter: entry %s disabled: its pattern does not compile";
}  // namespace filter_texts
