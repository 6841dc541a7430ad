// Texts of the HTTP header module: log lines and fixed header values.
#pragma once

namespace header_texts {
inline constexpr const char* kMalformedRequest = "malformatted request header";
inline constexpr const char* kMalformedResponse = "malformatted server response:\n%s";
inline constexpr const char* kTimedOut = "%s:%d %s timedout: %ld of %d";
inline constexpr const char* kPeerError = "%s:%d %s %s";
inline constexpr const char* kSendDump = "to %s:\n%s";
// The cookie messages take the host from cookie_host. The "More" forms add the overflow count,
// passed as long long to match %lld.
inline constexpr const char* kCookieBlockedIn = "blocked: incoming from %s";
inline constexpr const char* kCookieBlockedOut = "blocked: outgoing to %s";
inline constexpr const char* kCookieBlockedInMore = "blocked: incoming from %s: %lld more lines";
inline constexpr const char* kCookieBlockedOutMore = "blocked: outgoing to %s: %lld more lines";
/// The last "%s" is the process's own token (via_token).
inline constexpr const char* kViaAppend = "%s, %s:%d (Filtrella %s; %s)";
inline constexpr const char* kViaFirst = "%s:%d (Filtrella %s; %s)";
inline constexpr const char* kXCacheAppend = "%s, %s from Filtrella %s";
inline constexpr const char* kXCacheFirst = "%s from Filtrella %s";
// This is the strftime pattern http_date uses, where %T gives hours:minutes:seconds. GMT is
// literal text because the time is already converted to UTC.
inline constexpr const char* kHttpDate = "%a, %d %b %Y %T GMT";
// This name is written with kSessionBased after a client-bound WWW-Authenticate challenge, and in
// every challenge auth_header builds.
inline constexpr const char* kProxySupport = "Proxy-support";
inline constexpr const char* kSessionBased = "Session-Based-Authentication";
inline constexpr const char* kMasked = "***";
/// Refusals of header input past a bound or with untrustworthy framing.
inline constexpr const char* kRefused = "[IP:%s] header refused: %s";
// Takes the dropped line's name, which add_line logs under the security and header bits.
inline constexpr const char* kUnsafeValue = "header %s dropped: value holds CR, LF or NUL";
inline constexpr const char* kReasonMalformed = "malformed";
inline constexpr const char* kReasonUrlTooLong = "URL too long";
inline constexpr const char* kReasonTooLarge = "header too large";
inline constexpr const char* kReasonFraming = "conflicting or invalid message length";
inline constexpr const char* kReasonTimeout = "header not complete in time";
}  // namespace header_texts
