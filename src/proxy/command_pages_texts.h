// Texts of the pages that URL commands show in place of the requested one.
#pragma once

namespace command_pages_texts {
// Each title ends in two %s placeholders, though no call in command_pages.cpp passes any values
// for them; command_page_start gets only the connection and the title.
inline constexpr const char* kHeadersTitle = "HTTP headers to/from %s%s";
inline constexpr const char* kClientHeader = "Client header";
inline constexpr const char* kServerHeader = "Server header";
inline constexpr const char* kVariablesTitle = "Variables for %s%s";
inline constexpr const char* kProfilesTitle = "Active profiles for %s%s";
// The first %s takes the user and the second the DN, which sits inside live bold markup.
inline constexpr const char* kLdapProfiles = "LDAP profiles for %s LDAP DN: <B>%s</B>";
// Shown in place of an empty LDAP DN.
inline constexpr const char* kNotAvailable = "_NA_";
inline constexpr const char* kRawTitle = "Raw contents of %s%s";
inline constexpr const char* kTreeTitle = "HTML tree for %s%s";
// The %d takes HTMLSTREAM_NODES_MAX, cast to int.
inline constexpr const char* kTreeCut =
    "The tree stops at %d nodes; the rest of the page follows as written.";
inline constexpr const char* kLimitsTitle = "Transfer limits for %s%s";
inline constexpr const char* kDownloadLimit = "Download limit";
inline constexpr const char* kUploadLimit = "Upload limit";
inline constexpr const char* kUnlimited = "unlimited";
inline constexpr const char* kName = "Name";
inline constexpr const char* kValue = "Value";
inline constexpr const char* kFiltered = "Filtered";
inline constexpr const char* kType = "Type";
// What add_filtered shows in place of a secret header's value.
inline constexpr const char* kMasked = "***";
inline constexpr const char* kProxyTestTitle = "Proxy test for %s%s";
inline constexpr const char* kNotForwarding = "Not forwarding through HTTP proxy";
// The %s takes the peer and the %d its port; kNoConnectBack takes the same pair.
inline constexpr const char* kHeadersReceived = "Headers received from %s:%d";
inline constexpr const char* kNoConnectBack = "%s:%d failed to connect back";
}  // namespace command_pages_texts
