// Texts of the rewriter.
#pragma once

namespace rewrite_texts {
// Filled with the client IP, the entry's pattern, the replacement count and one of the four kind
// names below, picked by kind_name.
inline constexpr const char* kMatched = "[IP:%s] %s matched %d times in %s";
// Filled with the client IP, kRequest or kResponse, and the whole rewritten header text.
inline constexpr const char* kModified = "[IP:%s] modified: %s headers:\n%s";
inline constexpr const char* kClientHeader = "client header";
inline constexpr const char* kServerHeader = "server header";
inline constexpr const char* kBody = "body";
inline constexpr const char* kPostBody = "post body";
inline constexpr const char* kRequest = "request";
inline constexpr const char* kResponse = "response";
// The %s is the entry's comment, or "(no comment)" when it has none.
inline constexpr const char* kEntryDisabled =
    "rewrite: entry %s disabled: its content type pattern does not compile";
}  // namespace rewrite_texts
