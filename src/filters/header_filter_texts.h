// Texts of the header filter.
#pragma once

namespace header_filter_texts {
// Printf-style formats: each %s needs a C string and %lld a long long, in placeholder order.
inline constexpr const char* kRemoved = "removed: from %s: %s: %s";
inline constexpr const char* kRemovedMore = "removed: from %s: %lld more lines";
inline constexpr const char* kAdded = "added: to %s: %s: %s";
inline constexpr const char* kClient = "client";
inline constexpr const char* kServer = "server";
inline constexpr const char* kMasked = "***";
// %s names the entry whose pattern does not compile.
inline constexpr const char* kEntryDisabled =
    "header filter: entry %s disabled: its pattern does not compile";
}  // namespace header_filter_texts
