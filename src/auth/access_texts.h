// Exact texts of access control: event-log lines, template variables and access-log fields.
#pragma once

namespace access_texts {

inline constexpr const char* kRefusedOnPort =
    "[IP:%s] access policy has refused connection on port %d";
inline constexpr const char* kAccessDenied = "[IP:%s] Access Denied by Access Restrictions";
inline constexpr const char* kAuthFailed = "[IP:%s] authentication failed for %s@%s";
inline constexpr const char* kAuthSucceeded = "[IP:%s] authentication succeeded for %s";
inline constexpr const char* kBlockedUser = "[IP:%s] access restrictions: blocked user[%s]";
inline constexpr const char* kNtlmDenied = "IP:%s] NTLM user [%s] denied by access restrictions";
inline constexpr const char* kInvalidHeader = "[IP:%s] invalid authorization header";
inline constexpr const char* kCredentialsTooLong =
    "[IP:%s] authorization header refused: credentials longer than %d bytes";
inline constexpr const char* kMalformatted = "%s malformatted: %s";
inline constexpr const char* kFromHeader = "xforwardedfor";
inline constexpr const char* kFromConnection = "connection ip";
inline constexpr const char* kFlushed = "[IP:%s] %d records for user: %s flushed from cache";
inline constexpr const char* kFlushRefused =
    "[IP:%s] password command refused: %s is not the client's own login";
inline constexpr const char* kAdded = "Added";
inline constexpr const char* kAnonymous = "anonymous";

/// Filter name and reason of the anonymous refusal.
inline constexpr const char* kSectionFilter = "access-section";
inline constexpr const char* kSectionReason = "access policy restrictions";
/// Filter name of the error record.
inline constexpr const char* kRestrictionsFilter = "access-restrictions";

/// One row of the error record: the REASON variable, the logged status and reason.
struct AccessError {
    const char* variable;
    int status;
    const char* reason;
};

/// Rows for codes 1 to 8; any other code takes kOtherError.
inline constexpr AccessError kErrors[] = {
    {"Access Policy Denied", 403, "Access Policy Denied"},
    {"Proxy Authentication Required", 407, "Proxy Authentication Required"},
    {"WWW Authentication Required", 401, "WWW Authentication Required"},
    {"unacceptable credential length", 401, "unacceptable credential length"},
    {"negative in password cache", 403, "negative in password cache"},
    {"Invalid LSA Auth", 403, "Invalid LSA Auth"},
    {"Invalid LDAP Auth", 403, "Invalid LDAP Auth"},
    {"Invalid SSO Auth", 403, "Invalid SSO Auth"},
};
inline constexpr AccessError kOtherError{"Access Policy Denied", 403, "Unspecified"};

}  // namespace access_texts
