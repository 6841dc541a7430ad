// Texts of the keyword filter.
#pragma once

namespace keyword_texts {
// Logged on a block with the client's IP, then the score and threshold as ints.
inline constexpr const char* kBlocked = "blocked: [IP: %s] score:%d threshold:%d";
inline constexpr const char* kFilterName = "KeyWord Filter";
inline constexpr const char* kReason = "score: %d exceeded threshold: %d";
inline constexpr const char* kLogFilter = "keyword-filter";
// Template name used when the section's own template field is empty.
inline constexpr const char* kDefaultTemplate = "blocked";
inline constexpr const char* kScoreTitle = "Keyword score for %s%s";
// URL command label that asks for the score page.
inline constexpr const char* kScoreCommand = "score";
inline constexpr const char* kEntryDisabled =
    "keyword filter: entry %s disabled: its pattern does not compile";
}  // namespace keyword_texts
