// The section "ldap": directory entries, the refresh of the DN cache, the one-user lookup that
// gives a connection its directory profiles, and password verification by a bind as the user.
#include "auth/ldap.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>

#include "auth/ldap_directory.h"
#include "auth/ldap_texts.h"
#include "http/connection.h"
#include "http/header_strings.h"
#include "logging/log.h"
#include "runtime/assert.h"
#include "runtime/options.h"
#include "runtime/recent_failures.h"
#include "runtime/text.h"

using namespace ldap_texts;
using header_strings::iequals;

namespace {

using T = FieldType;

const std::vector<FieldSpec> kLdapGlobals{
    {0, "enabled", T::BOOL},
};

const std::vector<FieldSpec> kLdapItems{
    {0, "enabled", T::BOOL},
    {1, "comment", T::STRING},
    {2, "not_on_host", T::STRING},
    {3, "server", T::STRING},
    {4, "server_port", T::INT},
    {5, "ssl", T::BOOL},
    {6, "reserved", T::INT},
    {7, "max_records", T::INT},
    {8, "user_filter", T::STRING},
    {9, "group_filter", T::STRING},
    {10, "bind_dn", T::STRING},
    {11, "bind_password", T::STRING},
    {12, "base_dn", T::STRING},
    {13, "ldap_domain", T::STRING},
    {14, "login_attributes", T::STRING_LIST},
    {15, "group_attributes", T::STRING_LIST},
    {16, "starttls", T::BOOL},
    {17, "ca_file", T::STRING},
    {18, "timeout", T::INT},
};

LdapAuth entry_from_item(const Item& item) {
    const FieldVector& f = item.fields;
    LdapAuth e;
    e.enabled = f[0].value != 0;
    e.comment = f[1].text;
    e.not_on_host = f[2].text;
    e.server = f[3].text;
    e.server_port = f[4].value;
    e.ssl = f[5].value != 0;
    e.max_records = f[7].value;
    e.user_filter = f[8].text;
    e.group_filter = f[9].text;
    e.bind_dn = f[10].text;
    e.bind_password = f[11].text;
    e.base_dn = f[12].text;
    e.ldap_domain = f[13].text;
    e.login_attributes = f[14].strings;
    e.group_attributes = f[15].strings;
    e.starttls = f[16].value != 0;
    e.ca_file = f[17].text;
    e.timeout = f[18].value > 0 ? f[18].value : 10;
    e.valid = ldap_entry_valid(e, options().proxyhost);
    return e;
}

const char* or_na(const std::string& text) {
    return text.empty() ? kNotAvailable : text.c_str();
}

/// Whether dn lies under base (its last components are base's), without regard to case.
bool dn_under(std::string_view dn, std::string_view base) {
    if (base.empty()) return true;
    if (dn.size() < base.size() || !iequals(dn.substr(dn.size() - base.size()), base)) return false;
    return dn.size() == base.size() || dn[dn.size() - base.size() - 1] == ',';
}

/// The directory lookup of one user: the first valid entry of the user's domain whose one-user
/// import finds the user publishes the user into the DN cache.
void re_check_dn_cache(const std::string& user, const std::vector<LdapAuth>& entries) {
    std::string domain;
    get_user_domain(user, domain);
    for (const auto& entry : entries) {
        if (!entry.valid) continue;
        putlog(LOG_SECURITY | LOG_DEBUG, kEntryDomain, or_na(entry.ldap_domain),
               or_na(entry.base_dn));
        if (!entry.ldap_domain.empty() && !domain.empty() && !iequals(entry.ldap_domain, domain))
            continue;
        LdapImport found = ldap_import_entry(entry, &user);
        // The users found, not the count: with a group search the count is of groups, and a
        // user in no group is still a user.
        if (found.ok && !found.users.empty()) {
            dn_cache_publish(std::move(found.users));
            return;
        }
    }
}

std::mutex& refresh_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::atomic<time_t> last_refresh{0};
std::atomic<time_t> last_pool_clean{0};
/// Set by every update, so that entries changed in the web interface are imported at the next
/// tick rather than a whole period later.
std::atomic<bool> refresh_wanted{false};

/// The timer asks, the refresher thread imports: a slow directory never holds the timer thread
/// (and with it every other timer).
struct RefreshRequest {
    std::mutex mutex;
    std::condition_variable asked;
    bool pending = false;
};

RefreshRequest& refresh_request() {
    static RefreshRequest request;
    return request;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Entries

std::string LdapAuth::url() const {
    std::string host = server.find(':') != std::string::npos ? "[" + server + "]" : server;
    return (ssl ? "ldaps://" : "ldap://") + host + ":" + std::to_string(server_port);
}

std::string LdapAuth::connection_key() const {
    std::string key = url();
    if (!ssl && starttls) key += " starttls";
    if (ssl || starttls) key += " ca=" + ca_file;
    return key;
}

bool ldap_entry_valid(const LdapAuth& entry, std::string_view proxyhost) {
    if (!entry.enabled || entry.server_port <= 0 || entry.base_dn.empty() || entry.server.empty() ||
        entry.login_attributes.empty() || entry.ldap_domain.empty())
        return false;
    return entry.not_on_host.empty() || proxyhost.empty() || !iequals(entry.not_on_host, proxyhost);
}

// ---------------------------------------------------------------------------------------------
// LdapSection

LdapSection::LdapSection() : SettingsSection("ldap", 0) {
    publish(settings_build());
}

LdapSection::LdapSection(const tinyxml2::XMLDocument& schema) : SettingsSection(schema, "ldap", 0) {
    publish(settings_build());
}

const std::vector<FieldSpec>& LdapSection::global_layout() {
    return kLdapGlobals;
}
const std::vector<FieldSpec>& LdapSection::item_layout() {
    return kLdapItems;
}

std::shared_ptr<const LdapSettings> LdapSection::settings_build() const {
    FRELLA_ASSERT(!globals.empty());
    FRELLA_ASSERT(!subsections.empty() && subsections[0].fields.size() >= kLdapItems.size());
    auto s = std::make_shared<LdapSettings>();
    s->enabled = globals[0].value != 0;
    for (const auto& item : subsections[0].items) s->entries.push_back(entry_from_item(item));
    return s;
}

void LdapSection::update() {
    publish(settings_build());
    refresh_wanted = true;
}

bool LdapSection::is_ldap_enabled(const ConfigSet* pinned) const {
    return settings(pinned)->enabled;
}

// ---------------------------------------------------------------------------------------------
// Lookups and verification

namespace {

/// Names the directory did not know a moment ago: a client that names unknown users costs the
/// directory one search per name a minute, not one per request.
RecentFailures& unknown_users() {
    static RecentFailures names;
    return names;
}

int64_t steady_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool set_connection_dn(const LdapSection& section, const std::string& user,
                       ClientConnection& connection) {
    connection.ldap_dn.clear();
    connection.ldap_profiles.clear();
    if (user.empty()) return false;
    const SettingsView<LdapSettings> current = section.settings(connection.config);
    if (!current->enabled) return false;
    auto found = dn_cache_find(user);
    std::string key = user;  // the DN cache ignores case too
    string_tolower(key);
    const int64_t now = steady_seconds();
    if (!found && !unknown_users().recent(key, now)) {
        re_check_dn_cache(user, current->entries);
        // The user just found serves this request too, not only the next one.
        found = dn_cache_find(user);
        if (!found) unknown_users().add(key, now);
    }
    if (!found) {
        putlog(LOG_SECURITY | LOG_WARNINGS, kDnNotFound, connection.ip.c_str(), user.c_str());
        return false;
    }
    connection.ldap_dn = found->dn;
    connection.ldap_profiles = found->profiles;
    return true;
}

namespace {

const char* verdict_text(DirectoryVerdict verdict) {
    switch (verdict) {
        case DirectoryVerdict::Accepted:
            return kVerdictAccepted;
        case DirectoryVerdict::Rejected:
            return kVerdictRejected;
        case DirectoryVerdict::NoVerdict:
            break;
    }
    return kVerdictNone;
}

}  // namespace

DirectoryVerdict auth_ldap(const LdapSection& section, ClientConnection& connection,
                           const std::string& user, const std::string& password) {
    const SettingsView<LdapSettings> current = section.settings(connection.config);
    if (!current->enabled) return DirectoryVerdict::NoVerdict;
    DirectoryVerdict result = DirectoryVerdict::NoVerdict;
    std::string domain;
    get_user_domain(user, domain);
    // An empty DN or password would be an anonymous or unauthenticated bind, which servers
    // accept without proving anything.
    if (!connection.ldap_dn.empty() && !password.empty()) {
        for (const auto& entry : current->entries) {
            if (!entry.valid) continue;
            putlog(LOG_SECURITY | LOG_DEBUG, kEntryTried, or_na(domain), or_na(entry.ldap_domain),
                   kNotAvailable, or_na(entry.base_dn));
            // The password goes only to a server whose tree holds the user.
            if (!dn_under(connection.ldap_dn, entry.base_dn)) continue;
            DirectoryVerdict verdict = ldap_user_bind(entry, connection.ldap_dn, password);
            const bool accepted = verdict == DirectoryVerdict::Accepted;
            if (verdict != DirectoryVerdict::NoVerdict)
                putlog(accepted ? LOG_SECURITY : LOG_SECURITY | LOG_WARNINGS, kUserAuth,
                       accepted ? kSucceeded : kFailed, connection.ldap_dn.c_str());
            if (accepted) {
                result = DirectoryVerdict::Accepted;
                break;
            }
            if (verdict == DirectoryVerdict::Rejected) result = DirectoryVerdict::Rejected;
        }
    }
    putlog(result != DirectoryVerdict::Accepted ? LOG_SECURITY | LOG_WARNINGS : LOG_SECURITY,
           kResult, verdict_text(result));
    return result;
}

// ---------------------------------------------------------------------------------------------
// Refresh, hook and timer

void ldap_refresh(const LdapSection& section, bool full) {
    // One refresh at a time: a reload and the timer may ask together.
    std::unique_lock running(refresh_mutex(), std::try_to_lock);
    if (!running.owns_lock()) return;
    // Cleared before the entries are copied: an update during this refresh asks for another.
    refresh_wanted = false;
    const std::shared_ptr<const LdapSettings> current = section.settings();
    if (!current->enabled) {
        ldap_pool().clean(true, 0);
        dn_cache_replace(std::make_unique<DnCache>());
        last_refresh = time(nullptr);
        return;
    }
    if (full) ldap_pool().clean(true, 0);
    auto table = std::make_unique<DnCache>();
    bool complete = true;
    int users = 0;
    std::vector<DnCacheEntry> found;
    for (const auto& entry : current->entries) {
        if (!entry.valid) continue;
        LdapImport imported = ldap_import_entry(entry, nullptr);
        complete = complete && imported.ok;
        for (auto& user : imported.users) found.push_back(std::move(user));
    }
    users = static_cast<int>(found.size());
    if (complete) {
        // Built outside every lock, swapped in at once: lookups never see a half-filled cache.
        for (auto& user : found) {
            dn_cache_purge_unlocked(*table, user.login, user.dn);
            dn_cache_insert_unlocked(*table, std::move(user));
        }
        dn_cache_replace(std::move(table));
        putlog(LOG_SECURITY, kRefreshed, users);
    } else {
        // A directory that could not be read keeps its users from the last refresh.
        dn_cache_publish(std::move(found));
        putlog(LOG_SECURITY | LOG_WARNINGS, kRefreshIncomplete, users);
    }
    last_refresh = time(nullptr);
}

time_t ldap_last_refresh() {
    return last_refresh.load();
}

Verdict ldap_configure(void* self, void*, void*) {
    ldap_refresh(*static_cast<const LdapSection*>(self), true);
    return Verdict::Continue;
}

int ldap_refresh_period() {
    return options().password_cachexpire > 0 ? options().password_cachexpire : 600;
}

int ldap_timer_tick() {
    return std::min(kLdapTick, ldap_refresh_period());
}

void ldap_timer() {
    const time_t now = time(nullptr);
    const int period = ldap_refresh_period();
    if (now - last_pool_clean.load() >= period) {
        ldap_pool().clean(false, std::max(1, options().client_pool_timeout));
        last_pool_clean = now;
    }
    if (refresh_wanted.load() || now - last_refresh.load() >= period) {
        RefreshRequest& request = refresh_request();
        std::lock_guard guard(request.mutex);
        request.pending = true;
        request.asked.notify_one();
    }
}

[[noreturn]] void ldap_refresher(void* section) {
    const auto& ldap = *static_cast<const LdapSection*>(section);
    RefreshRequest& request = refresh_request();
    for (;;) {
        {
            std::unique_lock guard(request.mutex);
            request.asked.wait(guard, [&] { return request.pending; });
            request.pending = false;
        }
        ldap_refresh(ldap, false);
    }
}

void ldap_pool_clear() {
    ldap_pool().clean(true, 0);
}
