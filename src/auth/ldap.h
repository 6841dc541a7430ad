// The LDAP directory: directory entries, the DN cache of imported users and their groups, the
// one-user lookup that fills a connection's directory profiles, and password verification by a
// bind as the user.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/password_cache.h"
#include "config/section.h"
#include "http/stages.h"

struct ClientConnection;

/// One configured directory entry (an item of the section's "directory" list).
struct LdapAuth {
    bool enabled = false;
    std::string comment;
    std::string not_on_host;  ///< the entry is not used on a proxy of this host name (-H)
    std::string server;
    int server_port = 0;
    bool ssl = false;     ///< ldaps://: TLS from the first byte
    int max_records = 0;  ///< size limit of the full import; below 1 means 1024
    std::string user_filter;
    std::string group_filter;  ///< empty: groups are read from the users' own entries
    std::string bind_dn;
    std::string bind_password;  ///< a secret: never logged, never shown
    std::string base_dn;
    std::string ldap_domain;
    StringList login_attributes;
    StringList group_attributes;
    bool starttls = true;  ///< StartTLS on an ldap:// connection; off only where chosen
    std::string ca_file;   ///< authorities that sign the server's certificate; empty: system store
    int timeout = 10;      ///< seconds any connect, bind or search may take
    bool valid = false;

    /// The search size limit of a full import.
    int size_limit() const { return max_records < 1 ? 1024 : max_records; }
    /// What identifies a connection made for this entry: the URL and the TLS settings.
    std::string connection_key() const;
    /// "ldap://server:port" or "ldaps://server:port".
    std::string url() const;
};

/// Whether an entry may be used: enabled, a server, a port, a base, a domain, a login attribute,
/// and not excluded on this proxy's host.
bool ldap_entry_valid(const LdapAuth& entry, std::string_view proxyhost);

// ---------------------------------------------------------------------------------------------
// DN cache

inline constexpr size_t kDnCacheBuckets = 8111;

/// One imported user.
struct DnCacheEntry {
    time_t inserted = 0;
    std::string login;
    std::string dn;
    std::string domain;
    StringList profiles;  ///< the components of the DN and of its groups' DNs, each once
};

/// The table: chains selected by the login name without regard to case.
struct DnCache {
    std::vector<std::vector<DnCacheEntry>> buckets =
        std::vector<std::vector<DnCacheEntry>>(kDnCacheBuckets);
};

/// The chain of a name: each byte upper-cased and taken as a signed 8-bit x adds
/// 20x + (x >> 4) + (x >> 2) + 8111, wrapping at 32 bits, modulo the bucket count.
size_t dn_cache_key(size_t buckets, std::string_view name);
/// "login@domain" and "domain\login" find the entry of that login in that domain; a plain
/// name the first entry of that login in any domain. Names compare without regard to case.
const DnCacheEntry* dn_cache_search_unlocked(const DnCache& table, std::string_view name);
/// Appends the entry at the end of its chain.
void dn_cache_insert_unlocked(DnCache& table, DnCacheEntry entry);
/// Removes the entry of this login and DN; returns 1 when one was removed.
int dn_cache_purge_unlocked(DnCache& table, std::string_view login, std::string_view dn);
/// Removes every entry inserted at or before now - age; returns how many.
int64_t dn_cache_expire(DnCache& table, int64_t age, time_t now);

/// A copy of the process-wide cache's entry for name, if any.
std::optional<DnCacheEntry> dn_cache_find(std::string_view name);
/// Publishes users into the process-wide cache, each replacing its login and DN's entry.
void dn_cache_publish(std::vector<DnCacheEntry> users);
/// Replaces the whole process-wide cache with table.
void dn_cache_replace(std::unique_ptr<DnCache> table);
/// Removes the entry a lookup of user finds (the first of its login, in its domain when user
/// names one), so that the next lookup asks the directory again; returns 1 when one was removed.
int update_dn_cache(std::string_view user);
/// Every entry of the process-wide cache, ordered by login, for the DN cache page.
std::vector<DnCacheEntry> dn_cache_rows();

// ---------------------------------------------------------------------------------------------
// Import buffer and filters

/// The user records one import builds before they are published.
class LdapGroupPool {
public:
    /// Adds a user record once per login, DN and domain; its profiles are the DN's components.
    void user_insert(std::string_view login, std::string_view dn, std::string_view domain);
    /// Adds the components of group to every record whose DN or login is user and whose domain
    /// is domain (empty on either side matches any).
    void group_insert(std::string_view user, std::string_view group, std::string_view domain);
    const std::vector<DnCacheEntry>& users() const { return users_; }
    std::vector<DnCacheEntry> take() { return std::move(users_); }

private:
    std::vector<DnCacheEntry> users_;
};

/// value with the characters a filter gives meaning to ("*", "(", ")", "\\", NUL) written as
/// "\\" and two hexadecimal digits (RFC 4515).
std::string ldap_filter_escape(std::string_view value);
/// The user search filter: "(" user_filter "(|(attr=value)...))", or "(|...)" without a user
/// filter. value is put in as given: callers escape a user's name.
std::string ldap_user_filter(const LdapAuth& entry, std::string_view value);

/// The domain of a user name: after "@" (kind 1), before "\\" (kind 2), from "dc=" in a DN
/// (kind 3), or none (kind 0).
int get_user_domain(std::string_view name, std::string& domain);

// ---------------------------------------------------------------------------------------------
// The section

/// The ldap section's settings, one immutable snapshot. The DN cache, the connection pool and
/// the refresh state are running state and live apart.
struct LdapSettings {
    std::vector<LdapAuth> entries;
    bool enabled = false;
};

/// The section "ldap".
class LdapSection : public SettingsSection<LdapSettings> {
public:
    LdapSection();
    /// From a given schema document (tests).
    explicit LdapSection(const tinyxml2::XMLDocument& schema);

    /// Publishes the entries. The import runs later, on the refresher (ldap_refresh).
    void update() override;

    /// Whether the section is on, in pinned (a request's configuration) when given.
    bool is_ldap_enabled(const ConfigSet* pinned = nullptr) const;

    static const std::vector<FieldSpec>& global_layout();
    static const std::vector<FieldSpec>& item_layout();

private:
    std::shared_ptr<const LdapSettings> settings_build() const;
};

/// Fills the connection's `ldap_dn` and `ldap_profiles` for user from the DN cache, asking the
/// section's directories when the cache does not know the user. True when the user was found;
/// false (both left empty) when not, or when the section is off.
bool set_connection_dn(const LdapSection& section, const std::string& user,
                       ClientConnection& connection);
/// Verifies a password by binding as the connection's `ldap_dn` to the section's directories.
DirectoryVerdict auth_ldap(const LdapSection& section, ClientConnection& connection,
                           const std::string& user, const std::string& password);
/// Imports every valid entry's users into a new DN cache and swaps it in; with the section off,
/// empties the pool and the cache. full also closes every pooled connection first.
void ldap_refresh(const LdapSection& section, bool full);
/// When the last refresh ended (0: never), for the DN cache page.
time_t ldap_last_refresh();
/// The configure hook of the section self: a full refresh after every load of the configuration.
Verdict ldap_configure(void* self, void* first, void* second);
/// Seconds between runs of the directory timer.
inline constexpr int kLdapTick = 5;
/// The timer, run every ldap_timer_tick() seconds: once a refresh period it closes old pooled
/// connections and asks the refresher thread for a refresh of the DN cache; after an update of
/// the entries it asks at the next tick.
void ldap_timer();
/// kLdapTick, or the refresh period when that is shorter.
int ldap_timer_tick();
/// The service thread that runs the refreshes the timer asks for, of the section it is given;
/// never returns.
[[noreturn]] void ldap_refresher(void* section);
/// The refresh period: `password_cachexpire`, or 600 when that is not positive.
int ldap_refresh_period();
/// Closes every pooled directory connection (shut-down and tests).
void ldap_pool_clear();
