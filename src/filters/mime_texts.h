// Texts of the MIME filter.
#pragma once

namespace mime_texts {
// Takes the reason, then the request's host and path, which print back to back.
inline constexpr const char* kBlockedType = "blocked: mime-type %s from %s%s";
inline constexpr const char* kBlockedClient = "blocked: [IP: %s] %s";
inline constexpr const char* kFilterName = "MiMe Filter";
inline constexpr const char* kLogFilter = "mime-filter";
// Reason when the content type is empty; kUnknownType goes into MIME then.
inline constexpr const char* kNoType = "(none)";
inline constexpr const char* kUnknownType = "(UNKNOWN)";
inline constexpr const char* kDefaultTemplate = "blocked";
inline constexpr const char* kShowTitle = "MIME filter match for %s%s";
// Mime page text when the default entry refuses; kNone when nothing refuses.
inline constexpr const char* kGlobalPolicy = "Global Policy";
inline constexpr const char* kNone = "None";
inline constexpr const char* kEntryDisabled =
    "mime filter: entry %s disabled: its pattern does not compile";
}  // namespace mime_texts
