// Directory connections: opening (LDAPv3, time-outs, TLS with certificate checks), binding, the
// pool of idle connections, and the searches of an import.
#include "auth/ldap_directory.h"

#include <cerrno>
#include <cstring>

#include "auth/ldap_texts.h"
#include "http/header_strings.h"
#include "logging/log.h"
#include "runtime/options.h"

using namespace ldap_texts;
using header_strings::iequals;

namespace {

/// At most this many attribute names take part in a search.
constexpr size_t kMaxAttributes = 10;

/// Sets TLS options on the handle and makes its own TLS context from them.
bool tls_setup(LDAP* ld, const LdapAuth& entry) {
    int demand = LDAP_OPT_X_TLS_DEMAND;
    int code = ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    if (code == LDAP_OPT_SUCCESS && !entry.ca_file.empty())
        code = ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, entry.ca_file.c_str());
    int server = 0;
    if (code == LDAP_OPT_SUCCESS) code = ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &server);
    if (code != LDAP_OPT_SUCCESS) {
        putlog(LOG_SECURITY | LOG_ERRORS, kTlsOption, code, ldap_err2string(code),
               entry.server.c_str(), entry.server_port);
        return false;
    }
    return true;
}

bool limits_setup(LDAP* ld, const LdapAuth& entry) {
    int wanted = entry.size_limit();
    int supported = 0;
    if (ldap_get_option(ld, LDAP_OPT_SIZELIMIT, &supported) == LDAP_OPT_SUCCESS && supported > 0 &&
        supported < wanted) {
        putlog(LOG_SECURITY | LOG_DEBUG, kMaxRecords, supported, entry.server.c_str(),
               entry.server_port);
        wanted = supported;
    }
    ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &wanted);
    int seconds = entry.timeout > 0 ? entry.timeout : 10;
    int code = ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &seconds);
    if (code != LDAP_OPT_SUCCESS) {
        putlog(LOG_SECURITY | LOG_ERRORS, kTimeLimit, code, ldap_err2string(code),
               entry.server.c_str(), entry.server_port);
        return false;
    }
    // Every connect, bind and search waits at most this long, so a dead server never holds a
    // worker (or the timer thread) for ever.
    timeval limit{seconds, 0};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &limit);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &limit);
    // Referrals would send our binds to servers nobody configured.
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    return true;
}

timeval search_timeout(const LdapAuth& entry) {
    return timeval{entry.timeout > 0 ? entry.timeout : 10, 0};
}

struct MessageFree {
    void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using MessagePtr = std::unique_ptr<LDAPMessage, MessageFree>;

struct ValuesFree {
    void operator()(berval** v) const { ldap_value_free_len(v); }
};
using ValuesPtr = std::unique_ptr<berval*, ValuesFree>;

/// The DN of a result entry (empty when it has none).
std::string entry_dn(LDAP* ld, LDAPMessage* message) {
    char* dn = ldap_get_dn(ld, message);
    if (dn == nullptr) return {};
    std::string text(dn);
    ldap_memfree(dn);
    return text;
}

/// The values of one attribute of a result entry.
std::vector<std::string> entry_values(LDAP* ld, LDAPMessage* message, const std::string& name) {
    std::vector<std::string> values;
    ValuesPtr list(ldap_get_values_len(ld, message, name.c_str()));
    if (!list) return values;
    for (berval** v = list.get(); *v != nullptr; ++v)
        values.emplace_back((*v)->bv_val, (*v)->bv_len);
    return values;
}

/// Login attributes, then group attributes, at most kMaxAttributes names.
std::vector<std::string> requested_attributes(const LdapAuth& entry) {
    std::vector<std::string> names;
    for (const auto& list : {&entry.login_attributes, &entry.group_attributes})
        for (const auto& name : *list)
            if (names.size() < kMaxAttributes) names.push_back(name);
    for (size_t i = 0; i < names.size(); ++i)
        putlog(LOG_SECURITY | LOG_DEBUG, kRequestedAttribute, static_cast<int>(i),
               names[i].c_str());
    return names;
}

/// A subtree search under the entry's base; the result code, with the message in *out.
int subtree_search(LdapConnection& connection, const LdapAuth& entry, const std::string& filter,
                   const std::vector<std::string>& names, int size_limit, MessagePtr& out) {
    std::vector<char*> attributes;
    for (const auto& n : names) attributes.push_back(const_cast<char*>(n.c_str()));
    attributes.push_back(nullptr);
    timeval limit = search_timeout(entry);
    LDAPMessage* result = nullptr;
    int code = ldap_search_ext_s(connection.ld.get(), entry.base_dn.c_str(), LDAP_SCOPE_SUBTREE,
                                 filter.c_str(), attributes.data(), 0, nullptr, nullptr, &limit,
                                 size_limit, &result);
    out.reset(result);
    return code;
}

/// Whether a search's entries can be used: it succeeded, or a size limit cut it short.
bool search_usable(int code, const MessagePtr& result) {
    return result && (code == LDAP_SUCCESS || code == LDAP_SIZELIMIT_EXCEEDED);
}

/// A login value: "name@domain" counts only in the entry's domain; a plain one in it anyway.
void login_value(LdapGroupPool& pool, const LdapAuth& entry, const std::string& dn,
                 const std::string& value) {
    size_t at = value.find('@');
    if (at == std::string::npos) {
        pool.user_insert(value, dn, entry.ldap_domain);
        return;
    }
    if (iequals(std::string_view(value).substr(at + 1), entry.ldap_domain))
        pool.user_insert(std::string_view(value).substr(0, at), dn, entry.ldap_domain);
}

/// A group member value: "name@domain" only in the entry's domain. A member DN (member of a
/// groupOfNames) is taken whole: an "@" in it is part of a name, not a domain.
void member_value(LdapGroupPool& pool, const LdapAuth& entry, const std::string& group,
                  const std::string& value) {
    size_t at = value.find('@');
    if (at == std::string::npos || value.find('=') != std::string::npos) {
        pool.group_insert(value, group, entry.ldap_domain);
        return;
    }
    std::string_view domain = std::string_view(value).substr(at + 1);
    if (iequals(domain, entry.ldap_domain))
        pool.group_insert(std::string_view(value).substr(0, at), group, domain);
}

/// Reads the users of a search: their login values and, without a group filter, their groups.
int read_users(LdapConnection& connection, const LdapAuth& entry, LDAPMessage* result,
               LdapGroupPool& pool) {
    LDAP* ld = connection.ld.get();
    int refreshed = 0;
    for (LDAPMessage* m = ldap_first_entry(ld, result); m != nullptr; m = ldap_next_entry(ld, m)) {
        std::string dn = entry_dn(ld, m);
        if (dn.empty()) continue;
        ++refreshed;
        for (const auto& attribute : entry.login_attributes) {
            auto values = entry_values(ld, m, attribute);
            if (values.empty()) continue;
            putlog(LOG_SECURITY | LOG_DEBUG, kLoginValue, dn.c_str(), attribute.c_str());
            for (const auto& value : values) login_value(pool, entry, dn, value);
        }
        if (!entry.group_filter.empty()) continue;
        for (const auto& attribute : entry.group_attributes) {
            auto values = entry_values(ld, m, attribute);
            if (values.empty()) continue;
            putlog(LOG_SECURITY | LOG_DEBUG, kGroupInfo, attribute.c_str());
            for (const auto& group : values) pool.group_insert(dn, group, entry.ldap_domain);
        }
    }
    return refreshed;
}

/// The group search: each value of a group attribute on a group entry is a member.
std::optional<int64_t> read_groups(LdapConnection& connection, const LdapAuth& entry,
                                   const std::vector<std::string>& names, LdapGroupPool& pool) {
    putlog(LOG_SECURITY | LOG_DEBUG, kGroupFilter, entry.group_filter.c_str());
    MessagePtr result;
    int code =
        subtree_search(connection, entry, entry.group_filter, names, entry.size_limit(), result);
    if (code != LDAP_SUCCESS)
        putlog(LOG_SECURITY | LOG_ERRORS, kGroupSearchFailed, code, ldap_err2string(code));
    if (!search_usable(code, result)) return std::nullopt;
    LDAP* ld = connection.ld.get();
    int count = ldap_count_entries(ld, result.get());
    putlog(LOG_SECURITY | LOG_DEBUG, kGroupEntries, count);
    for (LDAPMessage* m = ldap_first_entry(ld, result.get()); m != nullptr;
         m = ldap_next_entry(ld, m)) {
        std::string group = entry_dn(ld, m);
        if (group.empty()) continue;
        for (const auto& attribute : entry.group_attributes)
            for (const auto& member : entry_values(ld, m, attribute))
                member_value(pool, entry, group, member);
    }
    return count;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connections

LdapConnectionPtr get_simple_ld(const LdapAuth& entry) {
    LDAP* raw = nullptr;
    int code = ldap_initialize(&raw, entry.url().c_str());
    if (code != LDAP_SUCCESS || raw == nullptr) {
        putlog(LOG_SECURITY | LOG_ERRORS, kInitFailed, errno, strerror(errno));
        return nullptr;
    }
    auto connection = std::make_unique<LdapConnection>();
    connection->ld.reset(raw);
    connection->key = entry.connection_key();
    int version = LDAP_VERSION3;
    code = ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (code != LDAP_OPT_SUCCESS) {
        putlog(LOG_SECURITY | LOG_ERRORS, kVersion, code, ldap_err2string(code),
               entry.server.c_str(), entry.server_port);
        return nullptr;
    }
    if (!limits_setup(raw, entry)) return nullptr;
    if ((entry.ssl || entry.starttls) && !tls_setup(raw, entry)) return nullptr;
    if (entry.starttls && !entry.ssl) {
        code = ldap_start_tls_s(raw, nullptr, nullptr);
        if (code != LDAP_SUCCESS) {
            putlog(LOG_SECURITY | LOG_ERRORS, kStartTls, code, ldap_err2string(code),
                   entry.server.c_str(), entry.server_port);
            return nullptr;
        }
    }
    return connection;
}

int frella_ldap_bind(LdapConnection& connection, const std::string& dn,
                     const std::string& password) {
    // The handle's operation time-out bounds the bind.
    putlog(LOG_SECURITY | LOG_DEBUG, kBind, dn.c_str());
    berval credentials{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
    int code = ldap_sasl_bind_s(connection.ld.get(), dn.c_str(), LDAP_SASL_SIMPLE, &credentials,
                                nullptr, nullptr, nullptr);
    // A failed bind leaves the connection anonymous.
    connection.bound = code == LDAP_SUCCESS ? dn : std::string();
    return code;
}

// ---------------------------------------------------------------------------------------------
// The pool

size_t LdapPool::capacity() {
    return std::max<size_t>(1, static_cast<size_t>(std::max(0, options().maxthreads)) / 20);
}

LdapConnectionPtr LdapPool::find(const std::string& key, const std::string* bound) {
    std::lock_guard guard(mutex_);
    putlog(LOG_SECURITY | LOG_DEBUG, kPoolSize, static_cast<int>(list_.size()));
    for (auto it = list_.begin(); it != list_.end(); ++it) {
        if ((*it)->key != key) continue;
        if (bound != nullptr && !iequals((*it)->bound, *bound)) continue;
        LdapConnectionPtr found = std::move(*it);
        list_.erase(it);
        found->fresh = false;
        return found;
    }
    return nullptr;
}

void LdapPool::add(LdapConnectionPtr connection) {
    if (!connection) return;
    LdapConnectionPtr evicted;
    {
        std::lock_guard guard(mutex_);
        if (!list_.empty() && list_.size() >= capacity()) {
            evicted = std::move(list_.front());
            list_.pop_front();
        }
        connection->pooled = time(nullptr);
        list_.push_back(std::move(connection));
    }
    // evicted is unbound here, outside the mutex.
}

int LdapPool::clean(bool all, int max_age) {
    std::list<LdapConnectionPtr> closing;
    int total = 0;
    {
        std::lock_guard guard(mutex_);
        total = static_cast<int>(list_.size());
        const time_t limit = time(nullptr) - max_age;
        for (auto it = list_.begin(); it != list_.end();) {
            if (all || (*it)->pooled <= limit) {
                closing.push_back(std::move(*it));
                it = list_.erase(it);
            } else {
                ++it;
            }
        }
        while (list_.size() > capacity()) {
            closing.push_back(std::move(list_.front()));
            list_.pop_front();
        }
    }
    int removed = static_cast<int>(closing.size());
    closing.clear();  // unbinds outside the mutex
    putlog(LOG_SECURITY, kPoolDeleted, removed, total);
    return removed;
}

size_t LdapPool::size() {
    std::lock_guard guard(mutex_);
    return list_.size();
}

LdapPool& ldap_pool() {
    static LdapPool pool;
    return pool;
}

LdapConnectionPtr ldap_service_connection(const LdapAuth& entry, bool pooled_allowed) {
    const std::string key = entry.connection_key();
    if (pooled_allowed) {
        if (auto c = ldap_pool().find(key, &entry.bind_dn)) return c;
        // A connection last bound as someone else is bound again as the service account.
        if (auto c = ldap_pool().find(key, nullptr)) {
            if (frella_ldap_bind(*c, entry.bind_dn, entry.bind_password) == LDAP_SUCCESS) return c;
        }
    }
    auto c = get_simple_ld(entry);
    if (!c) return nullptr;
    int code = frella_ldap_bind(*c, entry.bind_dn, entry.bind_password);
    if (code != LDAP_SUCCESS) {
        putlog(LOG_SECURITY | LOG_ERRORS, kBindFailed, code, ldap_err2string(code),
               entry.bind_dn.c_str(), entry.server.c_str(), entry.server_port);
        return nullptr;
    }
    return c;
}

// ---------------------------------------------------------------------------------------------
// The import

LdapImport frella_ldap_to_cache(LdapConnection& connection, const LdapAuth& entry,
                                const std::string* name) {
    LdapImport out;
    if (entry.login_attributes.empty()) {
        putlog(LOG_SECURITY | LOG_ERRORS, kError, kNoLoginAttribute);
        return out;
    }
    if (!connection.ld) {
        putlog(LOG_SECURITY | LOG_ERRORS, kError, kNoPointer);
        return out;
    }
    const bool all = name == nullptr && entry.max_records > 1;
    // A user's name is escaped; "*" of the full import is the presence test it means.
    std::string value = all ? "*" : ldap_filter_escape(name ? *name : entry.bind_dn);
    std::string filter = ldap_user_filter(entry, value);
    putlog(LOG_SECURITY | LOG_DEBUG, kBindFilter, filter.c_str());
    auto names = requested_attributes(entry);
    MessagePtr result;
    int code =
        subtree_search(connection, entry, filter, names, name ? 1 : entry.size_limit(), result);
    if (code != LDAP_SUCCESS)
        putlog(LOG_SECURITY | LOG_ERRORS, kUserSearchFailed, code, ldap_err2string(code),
               filter.c_str(), entry.base_dn.c_str(), result ? kNotNull : kNull);
    if (!search_usable(code, result)) return out;
    int matching = ldap_count_entries(connection.ld.get(), result.get());
    putlog(LOG_SECURITY | LOG_DEBUG, kUserSearchReturned, matching);
    LdapGroupPool pool;
    int refreshed = read_users(connection, entry, result.get(), pool);
    putlog(LOG_SECURITY, kEntriesReturned, matching, refreshed);
    out.count = matching;
    if (!entry.group_filter.empty()) {
        auto groups = read_groups(connection, entry, names, pool);
        if (!groups) return out;
        out.count = *groups;
    }
    out.ok = true;
    const time_t now = time(nullptr);
    out.users = pool.take();
    for (auto& user : out.users) user.inserted = now;
    return out;
}

LdapImport ldap_import_entry(const LdapAuth& entry, const std::string* name) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto connection = ldap_service_connection(entry, attempt == 0);
        if (!connection) break;
        LdapImport result = frella_ldap_to_cache(*connection, entry, name);
        if (result.ok) {
            ldap_pool().add(std::move(connection));
            return result;
        }
        // A connection from the pool may have been closed by the server: one fresh try.
        if (connection->fresh) return result;
    }
    return LdapImport{};
}

DirectoryVerdict ldap_user_bind(const LdapAuth& entry, const std::string& dn,
                                const std::string& password) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        LdapConnectionPtr connection;
        if (attempt == 0) connection = ldap_pool().find(entry.connection_key(), nullptr);
        if (!connection) connection = get_simple_ld(entry);
        if (!connection) return DirectoryVerdict::NoVerdict;
        int code = frella_ldap_bind(*connection, dn, password);
        if (code == LDAP_SUCCESS || code == LDAP_INVALID_CREDENTIALS) {
            ldap_pool().add(std::move(connection));
            return code == LDAP_SUCCESS ? DirectoryVerdict::Accepted : DirectoryVerdict::Rejected;
        }
        // Only invalid credentials say the password is wrong. Anything else gives no verdict;
        // a pooled connection the server has closed since earns one try on a fresh one.
        putlog(LOG_SECURITY | LOG_ERRORS, kBindFailed, code, ldap_err2string(code), dn.c_str(),
               entry.server.c_str(), entry.server_port);
        if (connection->fresh) return DirectoryVerdict::NoVerdict;
    }
    return DirectoryVerdict::NoVerdict;
}
