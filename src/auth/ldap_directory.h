// Directory connections: opening them (LDAPv3, time-outs, StartTLS or ldaps:// with certificate
// checks), binding, the pool keyed by entry and bound identity, and the searches of an import.
#pragma once

#include <ldap.h>

#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/ldap.h"

/// Releases an LDAP handle (and its socket) with an unbind.
struct LdapUnbind {
    void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};

/// One open directory connection.
struct LdapConnection {
    std::unique_ptr<LDAP, LdapUnbind> ld;
    std::string key;    ///< the entry's connection_key
    std::string bound;  ///< the DN of the last successful bind; empty: anonymous
    time_t pooled = 0;  ///< when it entered the pool
    bool fresh = true;  ///< opened for this use, not taken from the pool
};
using LdapConnectionPtr = std::unique_ptr<LdapConnection>;

/// Opens a connection for entry: LDAPv3, network and operation time-outs, no referrals, and
/// TLS (ldaps:// or StartTLS) with the server's certificate checked. None when that fails (logged).
LdapConnectionPtr get_simple_ld(const LdapAuth& entry);
/// A simple bind; returns the LDAP result code (LDAP_SUCCESS, LDAP_INVALID_CREDENTIALS, ...).
int frella_ldap_bind(LdapConnection& connection, const std::string& dn,
                     const std::string& password);

/// Binds as a user to verify a password, on a pooled connection of the entry or a new one. A
/// failure other than invalid credentials gives no verdict, after one more try on a fresh
/// connection when a pooled one failed.
DirectoryVerdict ldap_user_bind(const LdapAuth& entry, const std::string& dn,
                                const std::string& password);

/// Idle connections, oldest first. A connection is found by its entry and, for searches, by
/// the identity it is bound as, so that a connection an end user bound is never searched with.
class LdapPool {
public:
    /// The oldest connection of key bound as bound (any identity when none); removed from the pool.
    LdapConnectionPtr find(const std::string& key, const std::string* bound);
    /// Pools a connection; past the capacity the oldest one is closed.
    void add(LdapConnectionPtr connection);
    /// Closes every connection (all), or those older than max_age and those past the capacity;
    /// returns how many were closed.
    int clean(bool all, int max_age);
    size_t size();
    /// The capacity: maxthreads / 20, at least 1.
    static size_t capacity();

private:
    std::mutex mutex_;
    std::list<LdapConnectionPtr> list_;
};

LdapPool& ldap_pool();

/// A connection bound as the entry's service account: from the pool when allowed (rebinding one
/// that another identity used), else a new one. None when no bind succeeded.
LdapConnectionPtr ldap_service_connection(const LdapAuth& entry, bool pooled_allowed);

/// What one import found.
struct LdapImport {
    bool ok = false;    ///< the user search ran (a size limit that cut it short counts as ran)
    int64_t count = 0;  ///< matching user entries, or group entries when a group search ran
    std::vector<DnCacheEntry> users;
};

/// Runs the import for one entry on a service connection: every user (full) or the one user
/// whose login attribute equals name (its value escaped), with their groups.
LdapImport frella_ldap_to_cache(LdapConnection& connection, const LdapAuth& entry,
                                const std::string* name);
/// The import with one retry on a fresh connection when a pooled one fails; the connection
/// used goes back to the pool.
LdapImport ldap_import_entry(const LdapAuth& entry, const std::string* name);
