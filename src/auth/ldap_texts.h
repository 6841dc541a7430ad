// Exact texts of the LDAP directory: connections, binds, imports, the pool and verification.
#pragma once

namespace ldap_texts {

// Opening a connection.
inline constexpr const char* kInitFailed = "ldap_init: [LDAP:%d:%s]";
// Takes the LDAP result code and its text, then the server's host and port, as the other opening
// texts below do.
inline constexpr const char* kVersion = "[LDAP:%d:%s] incompatible version, server %s:%d";
// Takes the supported record limit, then the server's host and port.
inline constexpr const char* kMaxRecords =
    "[LDAP: max record query limit] supported: %d, server %s:%d";
inline constexpr const char* kTimeLimit = "[LDAP:%d:%s] incompatible timelimit, server %s:%d";
inline constexpr const char* kTlsOption = "[LDAP:%d:%s] TLS settings refused, server %s:%d";
inline constexpr const char* kStartTls = "[LDAP:%d:%s] StartTLS failed, server %s:%d";
/// The bind line names the identity only; no password is ever logged.
inline constexpr const char* kBind = "user:%s";
// Takes the result code and its text, the DN of the bind, then the server's host and port.
inline constexpr const char* kBindFailed = "[LDAP:%d:%s] bind as [%s] failed, server %s:%d";

// The import.
inline constexpr const char* kError = "Error %s ";
// The two texts below are plain sentences with no format arguments.
inline constexpr const char* kNoLoginAttribute = "in Ldap Rule atleast 1 Login attribute required";
inline constexpr const char* kNoPointer = "in obtaining Ldap Pointer to proceed";
inline constexpr const char* kBindFilter = "bind_filter: [%s]";
inline constexpr const char* kRequestedAttribute = "user search Requested Attributes: %d# %s";
// The last argument is kNotNull or kNull, telling whether a result message came back with the
// failed search.
inline constexpr const char* kUserSearchFailed =
    "[LDAP:%d:%s] user search [%s] under [%s] pMsg is %s";
inline constexpr const char* kNotNull = "Not NULL";
inline constexpr const char* kNull = "NULL";
inline constexpr const char* kUserSearchReturned = "user search returned %d matching entries";
inline constexpr const char* kLoginValue = "UserDN: %s found value for Login attribute: %s";
inline constexpr const char* kGroupInfo = "searching for group info: %s";
// Takes two counts: the entries the search returned and the entries refreshed.
inline constexpr const char* kEntriesReturned = "ldap: entries returned [%d] refreshed [%d]";
inline constexpr const char* kGroupFilter = "GROUP FILTER: %s";
inline constexpr const char* kGroupSearchFailed = "%d: %s";
inline constexpr const char* kGroupEntries = "group num_entries_returned: %d";
inline constexpr const char* kUserInsert = "Loginattribute: [%s] UDN: [%s] domain: [%s]";
// The first argument names the inserting step, such as kUserInsertName, followed by the login
// attribute value, the user DN and the domain.
inline constexpr const char* kAlreadyAdded =
    "%s: already added Loginattribute: [%s] UDN: [%s] domain: [%s]";
inline constexpr const char* kAdding = "%s: adding Loginattribute: [%s] UDN: [%s] domain: [%s]";
inline constexpr const char* kUserInsertName = "user_insert";
inline constexpr const char* kGroupInsert = "User: [%s] Groupname: [%s]";
// Takes the step name (kGroupInsertName), the profile, then the user's login attribute value and
// domain.
inline constexpr const char* kAddingProfile =
    "%s: adding LDAP profile: [%s] to Loginattribute: [%s] domain: [%s]";
inline constexpr const char* kGroupInsertName = "group_insert";

// Lookups and verification.
inline constexpr const char* kDnNotFound = "LDAP: [IP:%s] DN not found for user %s";
inline constexpr const char* kEntryDomain = "LDAP: entry domain:[%s] entry basedn:[%s]";
inline constexpr const char* kNotAvailable = "_NA_";
// The first argument is kFailed or kSucceeded.
inline constexpr const char* kUserAuth = "LDAP: authentication %s: user[%s]";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kSucceeded = "succeeded";
inline constexpr const char* kEntryTried =
    "user domain:[%s] entry domain:[%s]  user basedn:[%s] entry basedn:[%s]";
inline constexpr const char* kResult = "LDAP: %s";

// The pool and the refresh.
inline constexpr const char* kPoolSize = "ldap: pool size: %d";
// Takes the count closed, then the count the pool held; "% d" prints the second with a leading
// space for the sign.
inline constexpr const char* kPoolDeleted = "ldap: deleted %d out of % d connections";
inline constexpr const char* kRefreshed = "ldap: directory refreshed, %d users cached";
// Takes the number of users updated by a refresh that stopped before all entries ran.
inline constexpr const char* kRefreshIncomplete =
    "ldap: directory refresh incomplete, %d users updated, earlier entries kept";

// The verdict in the result line.
inline constexpr const char* kVerdictRejected = "Authentication failed";
inline constexpr const char* kVerdictAccepted = "Authentication successful";
inline constexpr const char* kVerdictNone = "Authentication could not be performed";

}  // namespace ldap_texts
