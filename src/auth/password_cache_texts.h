// Exact texts of the password cache, Basic verification and PAM.
#pragma once

#include <array>

namespace password_cache_texts {

// Format with one %s, the address after "IP:"; the 510-character figure is fixed wording here and
// is not computed from any limit in this text.
inline constexpr const char* kTooLong =
    "[IP:%s] authentication failed either username or password is more than 510 characters";
// Takes two strings in order: the address, then the name the failed check was for.
inline constexpr const char* kCacheFailed = "[IP:%s] password cache: authentication failed for %s";
// Takes the address, then the name that PAM accepted.
inline constexpr const char* kPamSucceeded = "[IP:%s] PAM: authentication succeeded for %s";
// The middle %s carries the outcome word, with kLdapSuccessful as the text for a success; the
// address comes first and the name last.
inline constexpr const char* kLdapResult = "[IP:%s] LDAP: authentication %s for %s";
// Fills the middle slot of kLdapResult and must read as a complete word in that sentence.
inline constexpr const char* kLdapSuccessful = "successful";
// Takes three strings: the address, the name asked for in the Basic login, and the name the
// connection is already logged in as.
inline constexpr const char* kSsoOtherUser =
    "[IP:%s] Basic login as %s refused on a connection logged in as %s";
// Has no conversion specifiers, so it can be passed as the argument of a "%s" format without any
// character in it being read as a directive.
inline constexpr const char* kNoRandom = "password cache: no random key could be made";

/// A PAM failure line: "[pam: <code>: " and the text of the code below.
inline constexpr const char* kPamFailure = "[pam: %d: %s";
/// The texts of the PAM failure lines, indexed by the PAM return code (1 to 32).
inline constexpr std::array<const char*, 33> kPamMessages{
    "",
    "PAM_OPEN_ERR] dlopen() failure when dynamically loading a service module",
    "PAM_SYMBOL_ERR] Symbol not found",
    "PAM_SERVICE_ERR] Error in service module",
    "PAM_SYSTEM_ERR] System error",
    "PAM_BUF_ERR] Memory buffer error",
    "PAM_PERM_DENIED] Permission denied",
    "PAM_AUTH_ERR] Authentication failure",
    "PAM_CRED_INSUFFICIENT] Can not access authentication data due to insufficient "
    "credentials",
    "PAM_AUTHINFO_UNAVAIL] Underlying authentication service an not retrieve "
    "authentication information",
    "PAM_USER_UNKNOWN] User not known to the underlying authenticaiton module",
    "PAM_MAXTRIES] An authentication service has maintained a retry count which has "
    "been reached. No further retries should be attempted",
    "PAM_NEW_AUTHTOK_REQD] New authentication token required. This is normally "
    "returned if the machine security policies require that the password should be changed "
    "beccause the password is NULL or it has aged",
    "PAM_ACCT_EXPIRED] User account has expired",
    "PAM_SESSION_ERR] Can not make/remove an entry for the specified session",
    "PAM_CRED_UNAVAIL] Underlying authentication service can not retrieve user "
    "credentials unavailable",
    "PAM_CRED_EXPIRED] User credentials expired",
    "PAM_CRED_ERR] Failure setting user credentials",
    "PAM_NO_MODULE_DATA] No module specific data is present",
    "PAM_CONV_ERR] Conversation error",
    "PAM_AUTHTOK_ERR] Authentication token manipulation error",
    "PAM_AUTHTOK_RECOVERY_ERR] Authentication information cannot be recovered",
    "PAM_AUTHTOK_LOCK_BUSY] Authentication token lock busy",
    "PAM_AUTHTOK_DISABLE_AGING] Authentication token aging disabled",
    "PAM_TRY_AGAIN] Preliminary check by password service",
    "PAM_IGNORE] Ignore underlying account module regardless of whether the control "
    "flag is required, optional, or sufficient",
    "PAM_ABORT] Critical error (?module fail now request)",
    "PAM_AUTHTOK_EXPIRED] user's authentication token has expired",
    "PAM_MODULE_UNKNOWN] module is not known",
    "PAM_BAD_ITEM] Bad item passed to pam_*_item()",
    "PAM_CONV_AGAIN] conversation function is event driven and data is not available "
    "yet",
    "PAM_INCOMPLETE] please call this function again to complete authentication "
    "stack. Before calling again, verify that conversation is completed",
    "_PAM_RETURN_VALUES] this is the number of return values",
};

}  // namespace password_cache_texts
