// Texts of the category profiles.
#pragma once

namespace cprofiles_texts {
// printf-style formats passed to putlog; the caller supplies the string shown in brackets of each
// malformed-entry message.
inline constexpr const char* kNoCategory =
    "cprofiles: [IP:%s] malformed entry: category not specified.";
inline constexpr const char* kNoRange =
    "cprofiles: [IP:%s] malformed entry: score range not specified.";
inline constexpr const char* kBadCategory =
    "cprofiles: [IP:%s] malformed entry: an empty name in the category list";
// These labels end in a space, ready for the text that follows them in the message.
inline constexpr const char* kAddedLabel = "cProfiles: host:%s Added: ";
inline constexpr const char* kRemovedLabel = "cProfiles: host:%s Removed: ";
inline constexpr const char* kNoHints = "cProfiles: hints directory: %s, does not exist";
// These three formats each take an integer followed by three strings, in that order, and the
// arguments must match.
inline constexpr const char* kHintOpen =
    "[system: open_1:%d:%s], in %s, failed to open private cache: %s";
inline constexpr const char* kCacheOpen =
    "[system: open_2:%d:%s], in %s, failed to open ccs cache: %s";
inline constexpr const char* kFeedOpen = "[system: open_2:%d:%s], in %s, failed to open cpfeed: %s";
inline constexpr const char* kFeedRead = "cProfiles: read from cpfeed:%s, records: %d";
inline constexpr const char* kNoDirectory = "cprofiles: failed to create the hints directory";
}  // namespace cprofiles_texts
