// Texts of the pages that URL commands show in place of the requested one.
#pragma once

namespace command_pages_texts {
inline constexpr const char* kPageStart =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%s</title>\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<style>body{font-family:sans-serif;margin:1em}pre{white-space:pre-wrap;"
    "word-break:break-all;background:#f4f4f8;padding:.5em}table{border-collapse:collapse}"
    "td,th{padding:2px 8px;text-align:left;vertical-align:top}th{background:#dde}"
    "tr:nth-child(even){background:#f4f4f8}</style></head>\n<body><h1>%s</h1>\n";
inline constexpr const char* kPageEnd = "</body></html>\n";
inline constexpr const char* kHeadersTitle = "HTTP headers to/from %s%s";
inline constexpr const char* kClientHeader = "Client header";
inline constexpr const char* kServerHeader = "Server header";
inline constexpr const char* kVariablesTitle = "Variables for %s%s";
inline constexpr const char* kProfilesTitle = "Active profiles for %s%s";
inline constexpr const char* kLdapProfiles = "LDAP profiles for %s LDAP DN: <B>%s</B>";
inline constexpr const char* kNotAvailable = "_NA_";
inline constexpr const char* kRawTitle = "Raw contents of %s%s";
inline constexpr const char* kTreeTitle = "HTML tree for %s%s";
inline constexpr const char* kTreeCut =
    "The tree stops at %d nodes; the rest of the page follows as written.";
inline constexpr const char* kLimitsTitle = "Transfer limits for %s%s";
inline constexpr const char* kDownloadLimit = "Download limit";
inline constexpr const char* kUploadLimit = "Upload limit";
inline constexpr const char* kUnlimited = "unlimited";
inline constexpr const char* kName = "Name";
inline constexpr const char* kValue = "Value";
inline constexpr const char* kNone = "none";
inline constexpr const char* kFiltered = "Filtered";
inline constexpr const char* kType = "Type";
inline constexpr const char* kMasked = "***";
inline constexpr const char* kCookiesTitle = "Cookies for %s%s";
inline constexpr const char* kSentCookie = "Sent cookie";
inline constexpr const char* kReceivedCookie = "Received cookie";
inline constexpr const char* kCookie = "Cookie";
inline constexpr const char* kExpires = "Expires";
inline constexpr const char* kDomain = "Domain";
inline constexpr const char* kPath = "Path";
inline constexpr const char* kCacheTitle = "Cache information for %s://%s:%d%s";
inline constexpr const char* kNothingFound = "Nothing found";
inline constexpr const char* kCacheFile = "Path";
inline constexpr const char* kCacheMemory = "memory only";
inline constexpr const char* kCacheSize = "Size";
inline constexpr const char* kCacheHeaderSize = "Header size";
inline constexpr const char* kCacheStored = "Stored";
inline constexpr const char* kCacheAccessed = "Last access";
inline constexpr const char* kCacheExpiry = "Expires";
inline constexpr const char* kCacheLastModified = "Last modified";
inline constexpr const char* kCacheAge = "Age (seconds)";
inline constexpr const char* kCacheFreshFor = "Fresh for (seconds)";
inline constexpr const char* kCacheMd5 = "MD5 sum";
inline constexpr const char* kCacheFlags = "Flags";
inline constexpr const char* kCacheReaders = "Readers";
inline constexpr const char* kCacheHeader = "Stored header";
inline constexpr const char* kProxyTestTitle = "Proxy test for %s%s";
inline constexpr const char* kNotForwarding = "Not forwarding through HTTP proxy";
inline constexpr const char* kHeadersReceived = "Headers received from %s:%d";
inline constexpr const char* kNoConnectBack = "%s:%d failed to connect back";
}  // namespace command_pages_texts
