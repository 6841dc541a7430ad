// The DN cache of imported directory users, the import buffer that fills it, and the texts an
// import puts into search filters.
#include <algorithm>
#include <shared_mutex>

#include "auth/ldap.h"
#include "auth/ldap_texts.h"
#include "http/header_strings.h"
#include "logging/log.h"
#include "runtime/text.h"

using namespace ldap_texts;
using header_strings::iequals;

namespace {

// The process-wide table and its reader/writer lock: lookups and the page take it shared, while
// publish, replace and purge take it exclusively. The table starts as an empty table of
// kDnCacheBuckets chains, so a lookup before the first import finds nothing.
struct CacheState {
    std::shared_mutex lock;
    std::unique_ptr<DnCache> table = std::make_unique<DnCache>();
};

CacheState& cache_state() {
    static CacheState state;
    return state;
}

// Only a to z change, whatever the locale, so a name's key stays the same when the case of its
// letters differs.
char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

/// Splits name into login and domain as the lookup reads it; the domain is none for a plain name.
std::pair<std::string_view, std::optional<std::string_view>> login_and_domain(
    std::string_view name) {
    // "@" is looked for before "\\": "alice@corp" and "corp\\alice" both give login "alice" and
    // domain "corp". A trailing "@" gives an empty domain, which is still a domain and not none.
    if (size_t at = name.find('@'); at != std::string_view::npos)
        return {name.substr(0, at), name.substr(at + 1)};
    if (size_t slash = name.find('\\'); slash != std::string_view::npos)
        return {name.substr(slash + 1), name.substr(0, slash)};
    return {name, std::nullopt};
}

/// The comma-separated components of a DN, each once, in order.
StringList dn_components(std::string_view dn) {
    // Empty parts and parts already taken are skipped, so "uid=a,,ou=x,ou=x" gives "uid=a" and
    // "ou=x".
    StringList out;
    for (auto& part : string_break(dn, ','))
        if (!part.empty() && !out.has(part)) out.push_back(part);
    return out;
}

// An empty domain on either side matches any domain.
bool domain_matches(std::string_view a, std::string_view b) {
    return a.empty() || b.empty() || iequals(a, b);
}

}  // namespace

size_t dn_cache_key(size_t buckets, std::string_view name) {
    // Zero buckets return 0 before the modulo, which would otherwise divide by zero.
    if (buckets == 0 || name.empty()) return 0;
    uint32_t sum = 0;
    for (char c : name) {
        int32_t x = static_cast<int8_t>(ascii_upper(c));
        // The uint32_t cast makes the sum wrap. Example: "a" is taken as 'A' = 65, giving 1300 + 4
        // + 16 + 8111 = 9431, and 9431 % 8111 = 1320.
        sum += static_cast<uint32_t>(20 * x + (x >> 4) + (x >> 2) + 8111);
    }
    return sum % buckets;
}

const DnCacheEntry* dn_cache_search_unlocked(const DnCache& table, std::string_view name) {
    auto [login, domain] = login_and_domain(name);
    // The chain is chosen by login alone, so every domain's entry for a login shares one chain,
    // and the first match in insertion order wins. The table must have at least one bucket.
    const auto& chain = table.buckets[dn_cache_key(table.buckets.size(), login)];
    for (const auto& entry : chain)
        if (iequals(entry.login, login) && (!domain || iequals(entry.domain, *domain)))
            return &entry;
    return nullptr;
}

void dn_cache_insert_unlocked(DnCache& table, DnCacheEntry entry) {
    // Nothing is checked for duplicates here; dn_cache_publish purges first.
    table.buckets[dn_cache_key(table.buckets.size(), entry.login)].push_back(std::move(entry));
}

int dn_cache_purge_unlocked(DnCache& table, std::string_view login, std::string_view dn) {
    // Only the first entry matching both login and DN, without regard to case, is removed.
    auto& chain = table.buckets[dn_cache_key(table.buckets.size(), login)];
    auto it = std::find_if(chain.begin(), chain.end(), [&](const DnCacheEntry& e) {
        return iequals(e.login, login) && iequals(e.dn, dn);
    });
    if (it == chain.end()) return 0;
    chain.erase(it);
    return 1;
}

int64_t dn_cache_expire(DnCache& table, int64_t age, time_t now) {
    int64_t removed = 0;
    // With now 1000 and age 600, entries inserted at or before 400 go. An age of 0 removes
    // everything inserted up to now.
    const int64_t limit = static_cast<int64_t>(now) - age;
    for (auto& chain : table.buckets)
        removed += static_cast<int64_t>(std::erase_if(chain, [&](const DnCacheEntry& e) {
            return static_cast<int64_t>(e.inserted) <= limit;
        }));
    return removed;
}

std::optional<DnCacheEntry> dn_cache_find(std::string_view name) {
    CacheState& state = cache_state();
    std::shared_lock guard(state.lock);
    // A copy is returned, so the caller keeps no pointer into a table that a later publish or
    // replace may change or free once the shared lock is released.
    if (const DnCacheEntry* found = dn_cache_search_unlocked(*state.table, name)) return *found;
    return std::nullopt;
}

void dn_cache_publish(std::vector<DnCacheEntry> users) {
    CacheState& state = cache_state();
    std::unique_lock guard(state.lock);
    // Purge and then insert moves a republished user to the end of its chain. A plain-name lookup
    // may then find the same login in another domain first.
    for (auto& user : users) {
        dn_cache_purge_unlocked(*state.table, user.login, user.dn);
        dn_cache_insert_unlocked(*state.table, std::move(user));
    }
}

void dn_cache_replace(std::unique_ptr<DnCache> table) {
    CacheState& state = cache_state();
    // The exclusive lock waits for readers, so each lookup finishes against the old table or
    // starts on the new one.
    std::unique_lock guard(state.lock);
    state.table.swap(table);
    // The old table is released after the lock, below, by table's destructor.
    guard.unlock();
}

int update_dn_cache(std::string_view user) {
    CacheState& state = cache_state();
    std::unique_lock guard(state.lock);
    // The entry a lookup of the same name finds: "DOMAIN\\login" and "login@domain" name the
    // login in that domain, as the authentication service may return them.
    auto [login, domain] = login_and_domain(user);
    // This uses the same matching as dn_cache_search_unlocked, but under the exclusive lock. It
    // removes at most one entry, so the login's entries in other domains stay.
    auto& chain = state.table->buckets[dn_cache_key(state.table->buckets.size(), login)];
    for (auto it = chain.begin(); it != chain.end(); ++it) {
        if (iequals(it->login, login) && (!domain || iequals(it->domain, *domain))) {
            chain.erase(it);
            return 1;
        }
    }
    return 0;
}

std::vector<DnCacheEntry> dn_cache_rows() {
    std::vector<DnCacheEntry> rows;
    {
        CacheState& state = cache_state();
        std::shared_lock guard(state.lock);
        // Rows are copied under the shared lock and sorted after it is released, so sorting never
        // blocks a publish. The stable sort keeps chain order among logins that are equal once
        // lower-cased.
        for (const auto& chain : state.table->buckets)
            rows.insert(rows.end(), chain.begin(), chain.end());
    }
    std::stable_sort(rows.begin(), rows.end(), [](const DnCacheEntry& a, const DnCacheEntry& b) {
        return header_strings::lower_copy(a.login) < header_strings::lower_copy(b.login);
    });
    return rows;
}

// ---------------------------------------------------------------------------------------------
// Import buffer

void LdapGroupPool::user_insert(std::string_view login, std::string_view dn,
                                std::string_view domain) {
    putlog(LOG_SECURITY | LOG_DEBUG, kUserInsert, std::string(login).c_str(),
           std::string(dn).c_str(), std::string(domain).c_str());
    // A record is a duplicate only when DN, login and domain all match without regard to case. The
    // same DN under two logins makes two records. The scan is linear per insert.
    for (const auto& user : users_) {
        if (iequals(user.dn, dn) && iequals(user.login, login) && iequals(user.domain, domain)) {
            putlog(LOG_SECURITY | LOG_DEBUG, kAlreadyAdded, kUserInsertName,
                   std::string(login).c_str(), std::string(dn).c_str(),
                   std::string(domain).c_str());
            return;
        }
    }
    DnCacheEntry user;
    user.login = login;
    user.dn = dn;
    user.domain = domain;
    // Profiles start as the user's own DN components; group_insert appends the components of each
    // of the user's groups.
    user.profiles = dn_components(dn);
    users_.push_back(std::move(user));
    putlog(LOG_SECURITY | LOG_DEBUG, kAdding, kUserInsertName, std::string(login).c_str(),
           std::string(dn).c_str(), std::string(domain).c_str());
}

void LdapGroupPool::group_insert(std::string_view user, std::string_view group,
                                 std::string_view domain) {
    if (group.empty()) return;
    putlog(LOG_SECURITY | LOG_DEBUG, kGroupInsert, std::string(user).c_str(),
           std::string(group).c_str());
    const StringList components = dn_components(group);
    // user may be a DN, from read_users, or a bare login, from a member value. Every matching
    // record gets the components, for example one login in two domains when either domain is
    // empty.
    for (auto& record : users_) {
        // Directory names and uids compare without regard to case, as the directory does.
        if (!(iequals(record.dn, user) || iequals(record.login, user))) continue;
        if (!domain_matches(record.domain, domain)) continue;
        for (const auto& component : components) {
            if (record.profiles.has(component)) continue;
            record.profiles.push_back(component);
            putlog(LOG_SECURITY | LOG_DEBUG, kAddingProfile, kGroupInsertName, component.c_str(),
                   record.login.c_str(), record.domain.c_str());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Filters and names

std::string ldap_filter_escape(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        // Example: "a*b" becomes "a\\2ab", and "(" (0x28) becomes "\\28". Every other byte,
        // non-ASCII ones included, passes unchanged.
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
            auto byte = static_cast<unsigned char>(c);
            out += '\\';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

std::string ldap_user_filter(const LdapAuth& entry, std::string_view value) {
    std::string alternatives = "(|";
    for (const auto& attribute : entry.login_attributes)
        alternatives.append("(").append(attribute).append("=").append(value).append(")");
    alternatives += ")";
    // Without a user filter the alternatives stand alone: "((|...))" is no filter at all.
    if (entry.user_filter.empty()) return alternatives;
    return "(" + entry.user_filter + alternatives + ")";
}

int get_user_domain(std::string_view name, std::string& domain) {
    // domain is cleared first, so it is empty whenever 0 is returned.
    domain.clear();
    if (size_t at = name.find('@'); at != std::string_view::npos) {
        domain = name.substr(at + 1);
        return 1;
    }
    if (size_t slash = name.find('\\'); slash != std::string_view::npos) {
        domain = name.substr(0, slash);
        return 2;
    }
    // Only a name with a comma is read as a DN. Its domain is the rest of the name from the first
    // "dc=" found, so "uid=a,dc=ex,dc=com" gives "dc=ex,dc=com".
    if (name.find(',') != std::string_view::npos) {
        if (auto dc = s_strcasestr(name, "dc=")) {
            domain = name.substr(*dc);
            return 3;
        }
    }
    return 0;
}
