// Texts of the cookie filter.
#pragma once

namespace cookies_texts {
inline constexpr const char* kParse = "%s: %s";
inline constexpr const char* kBuild = "%s: %s";
inline constexpr const char* kBadExpiry = "%s: failed: cookie expiry time: %s";
inline constexpr const char* kParseName = "Parse";
inline constexpr const char* kBuildName = "Build";
inline constexpr const char* kMasked = "***";
/// Expiry date formats, tried in order; the first is also the one written.
inline constexpr const char* kExpiryLong = "%a, %d-%b-%Y %H:%M:%S GMT";
inline constexpr const char* kExpiryShort = "%a, %d-%b-%y %H:%M:%S GMT";
inline constexpr const char* kExpiryRfc = "%a, %d %b %Y %T GMT";
inline constexpr const char* kEntryDisabled =
    "cookie filter: entry %s disabled: its pattern does not compile";
}  // namespace cookies_texts
