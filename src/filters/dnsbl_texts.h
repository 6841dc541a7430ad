// Texts of the DNS blacklist.
#pragma once

namespace dnsbl_texts {
inline constexpr const char* kBlacklisted = "domain %s is blacklisted";
inline constexpr const char* kFilterName = "DNS BlackList";
inline constexpr const char* kLogFilter = "DNSBL";
inline constexpr const char* kDefaultTemplate = "blocked";
}  // namespace dnsbl_texts
