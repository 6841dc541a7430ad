// Category profiles: classify the site a request addresses through a category zone's MX
// answers and add or remove connection profiles by the site's score in each category.
#include "filters/cprofiles.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "config/profile.h"
#include "filters/cprofiles_cache_texts.h"
#include "filters/cprofiles_texts.h"
#include "filters/filter_page.h"
#include "http/connection.h"
#include "http/header.h"
#include "logging/log.h"
#include "runtime/assert.h"
#include "runtime/options.h"
#include "runtime/url.h"

using namespace cprofiles_texts;

namespace {

using T = FieldType;

// settings_build reads globals[0] to globals[2] by position; the indices must match.
const std::vector<FieldSpec> kGlobals{
    {0, "enabled", T::BOOL},
    {1, "hints_directory", T::STRING},
    {2, "zone", T::STRING},
};

// entry_from_item reads f[0] to f[8] by these indices.
const std::vector<FieldSpec> kItems{
    {0, "enabled", T::BOOL},
    {1, "comment", T::STRING},
    {2, "logchanges", T::INT},
    {3, "ldap_profiles", T::STRING_LIST},
    {4, "profiles", T::STRING_LIST},
    {5, "categorynames", T::STRING_LIST},
    {6, "scorerange", T::STRING},
    {7, "addprofiles", T::STRING_LIST},
    {8, "removeprofiles", T::STRING_LIST},
};

// Longer lookup names are treated as failed lookups; feed lines longer than this are split by
// fgets into several reads.
constexpr size_t kNameMax = 1023;
constexpr size_t kFeedLineMax = 1023;

// A monotonic clock keeps the failure timestamps unaffected by changes to the wall clock.
int64_t now_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

CProfile entry_from_item(const Item& item) {
    const FieldVector& f = item.fields;
    CProfile e;
    e.enabled = f[0].value != 0;
    e.comment = f[1].text;
    // Only the exact value 1 turns logging on; any other number leaves it off.
    e.logchanges = f[2].value == 1;
    e.ldap_profiles = f[3].strings;
    e.profiles = f[4].strings;
    e.categorynames = f[5].strings;
    e.scorerange = f[6].text;
    e.addprofiles = f[7].strings;
    e.removeprofiles = f[8].strings;
    return e;
}

/// Applies one entry's profile changes to the connection.
void entry_apply(const CProfile& e, ClientConnection& connection, const std::string& host) {
    // The host is cut to 254 characters for the log label only; the profile changes do not depend
    // on it.
    const std::string shown = host.substr(0, 254);
    // Adding skips profiles already present, so no duplicate is added; a removal is logged even
    // when the profile was absent.
    for (const std::string& name : e.addprofiles) {
        if (connection.profiles.has(name)) continue;
        connection.profiles.push_back(name);
        if (e.logchanges)
            StringList::show_p(filters_format(kAddedLabel, shown.c_str()).c_str(), name);
    }
    for (const std::string& name : e.removeprofiles) {
        if (e.logchanges)
            StringList::show_p(filters_format(kRemovedLabel, shown.c_str()).c_str(), name);
        connection.profiles.remove(name);
    }
}

}  // namespace

// The last dash splits the bounds: "20-80" gives 20 to 80, "50" gives 50 to 50, and "-10-20" gives
// -10 to 20. Text that is not a number reads as 0 through atoi.
std::optional<std::pair<int, int>> cprofiles_range(const std::string& text) {
    if (text.empty()) return std::nullopt;
    const size_t dash = text.rfind('-');
    if (dash == std::string::npos) {
        const int value = atoi(text.c_str());
        return std::make_pair(value, value);
    }
    return std::make_pair(atoi(text.substr(0, dash).c_str()), atoi(text.c_str() + dash + 1));
}

CProfilesSection::CProfilesSection() : SettingsSection("cProfiles", 0) {
    publish(settings_build());
}

CProfilesSection::CProfilesSection(const tinyxml2::XMLDocument& schema)
    : SettingsSection(schema, "cProfiles", 0) {
    publish(settings_build());
}

const std::vector<FieldSpec>& CProfilesSection::global_layout() {
    return kGlobals;
}
const std::vector<FieldSpec>& CProfilesSection::item_layout() {
    return kItems;
}

std::shared_ptr<const CProfilesSettings> CProfilesSection::settings_build() const {
    FRELLA_ASSERT(globals.size() >= kGlobals.size());
    FRELLA_ASSERT(!subsections.empty());
    FRELLA_ASSERT(subsections[0].fields.size() >= kItems.size());
    auto s = std::make_shared<CProfilesSettings>();
    s->enabled = globals[0].value;
    s->hints_directory = globals[1].text;
    s->zone = globals[2].text;
    // A disabled section keeps no entries, so check_profiles has nothing to apply until it is
    // enabled and rebuilt.
    if (s->enabled != 0)
        for (const auto& item : subsections[0].items) s->entries.push_back(entry_from_item(item));
    return s;
}

void CProfilesSection::update() {
    publish(settings_build());
}

bool CProfilesSection::is_enabled() const {
    return settings()->enabled != 0;
}

std::string CProfilesSection::hints_directory() const {
    return settings()->hints_directory;
}

std::optional<CategoryScores> CProfilesSection::cp_cache_search(const std::string& site) {
    return cp_cache_search(site, settings()->zone);
}

// The order is cache hit, then a recent failure that suppresses a new query, then an MX query. For
// site "shop.example" and zone "zone.example" the query is "shop.example.zone.example"; with an
// empty zone it is the site itself.
std::optional<CategoryScores> CProfilesSection::cp_cache_search(const std::string& site,
                                                                const std::string& zone) {
    if (site.empty()) return std::nullopt;
    if (auto found = cache_.find(site)) return found;
    const int64_t now = now_seconds();
    if (cache_.failure_recent(site, now)) return std::nullopt;
    const std::string name = zone.empty() ? site : site + "." + zone;
    CategoryScores scores{};
    // A name that is too long or a getmx result of zero or less is recorded as a failure, which
    // failure_recent then uses to hold back repeats.
    if (name.size() > kNameMax || getmx(scores, name) <= 0) {
        putlog(LOG_ERRORS, cprofiles_cache_texts::kLookupFailed, site.c_str());
        cache_.failure_add(site, now);
        return std::nullopt;
    }
    cache_.insert(site, scores);
    putlog(LOG_PROFILES | LOG_DEBUG, cprofiles_cache_texts::kAdded,
           static_cast<int>(cache_.added()), site.c_str());
    return scores;
}

int CProfilesSection::store_cprofiles(ClientConnection& connection) {
    return store_cprofiles(connection, *settings(connection.config));
}

// Returns 1 once scores are copied into txn.categories and 0 with no request or no scores, leaving
// the categories unchanged.
int CProfilesSection::store_cprofiles(ClientConnection& connection,
                                      const CProfilesSettings& current) {
    if (!connection.txn.request) return 0;
    const std::optional<CategoryScores> scores =
        cp_cache_search(connection.txn.request->host, current.zone);
    if (!scores) return 0;
    connection.txn.categories = *scores;
    return 1;
}

void CProfilesSection::check_profiles(ClientConnection& connection, int pass) const {
    check_profiles(connection, pass, *settings(connection.config));
}

// Pass 0 applies only entries without profile conditions; pass 1 applies entries whose profile
// lists match the connection. Within an entry the first category whose score lies in range applies
// it once and stops.
void CProfilesSection::check_profiles(ClientConnection& connection, int pass,
                                      const CProfilesSettings& current) {
    const std::string host = connection.txn.request ? connection.txn.request->host : "";
    for (const CProfile& e : current.entries) {
        if (!e.enabled) continue;
        const bool conditions = !e.ldap_profiles.empty() || !e.profiles.empty();
        if (pass == 0 && conditions) continue;
        if (pass == 1 && (!profile_find(connection.ldap_profiles, e.ldap_profiles) ||
                          !profile_find(connection.profiles, e.profiles)))
            continue;
        if (e.categorynames.empty()) {
            if (e.logchanges) putlog(LOG_ERRORS, kNoCategory, connection.ip.c_str());
            continue;
        }
        const auto range = cprofiles_range(e.scorerange);
        if (!range) {
            if (e.logchanges) putlog(LOG_ERRORS, kNoRange, connection.ip.c_str());
            continue;
        }
        for (const std::string& name : e.categorynames) {
            if (name.empty()) {
                if (e.logchanges) putlog(LOG_ERRORS, kBadCategory, connection.ip.c_str());
                continue;
            }
            const int index = cprofiles_category_index(name);
            // Names that cprofiles_category_index does not know are skipped without a log line.
            if (index < 0) continue;
            const int score = connection.txn.categories[static_cast<size_t>(index)];
            if (score < range->first || score > range->second) continue;
            entry_apply(e, connection, host);
            break;
        }
    }
}

// Hint files are read first and the saved cache last; the directory name is cut to 510 characters.
void CProfilesSection::cprofile_filetocache_insert() {
    if (!is_enabled()) return;
    const std::string directory = hints_directory().substr(0, 510);
    if (directory.empty()) return;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
    if (!dir) {
        putlog(LOG_ERRORS, kNoHints, directory.c_str());
        return;
    }
    while (const dirent* item = readdir(dir.get())) {
        const std::string name = item->d_name;
        const size_t dot = name.rfind('.');
        // The comparison starts at the last dot, so the whole extension must equal the suffix and
        // names without a dot are skipped.
        if (dot == std::string::npos ||
            name.compare(dot, std::string::npos, cprofiles_cache_texts::kHintSuffix) != 0)
            continue;
        const std::string path = directory + "/" + name;
        if (cache_.file_read(path) < 0) {
            const int e = errno;
            putlog(LOG_ERRORS, kHintOpen, e, strerror(e), "cprofile_filetocache_insert",
                   path.c_str());
        }
    }
    // The saved cache last: what the service answered most recently wins over a hint.
    const std::string path = directory + "/" + cprofiles_cache_texts::kCacheFile;
    if (cache_.file_read(path) < 0) {
        const int e = errno;
        putlog(LOG_PROFILES | LOG_WARNINGS, kCacheOpen, e, strerror(e),
               "cprofile_filetocache_insert", path.c_str());
    }
}

// Each line of the feed is one site, stripped of CR and LF and looked up, which fills the cache.
// Every line is counted, empty ones too, and the file is deleted once it has been read.
void CProfilesSection::get_access_log_url(const std::string& feed) {
    if (feed.empty()) return;
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(feed.c_str(), "re"), fclose);
    if (!file) {
        const int e = errno;
        putlog(LOG_DEBUG, kFeedOpen, e, strerror(e), "get_access_log_url", feed.c_str());
        return;
    }
    int count = 0;
    char line[kFeedLineMax + 2];
    while (fgets(line, sizeof line, file.get()) != nullptr) {
        std::string site(line);
        while (!site.empty() && (site.back() == '\n' || site.back() == '\r')) site.pop_back();
        ++count;
        if (!site.empty()) cp_cache_search(host_normalise(site));
    }
    putlog(LOG_DEBUG, kFeedRead, feed.c_str(), count);
    unlink(feed.c_str());
}

// The directory is created if it is missing, and a failure to create it skips the save for this
// round.
void CProfilesSection::cprofile_dnstofile_insert() {
    if (!is_enabled()) return;
    const std::string directory = hints_directory();
    if (directory.empty()) return;
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        putlog(LOG_PROFILES | LOG_WARNINGS, kNoDirectory);
        return;
    }
    cache_.save(directory);
}

namespace {

/// Looks the host's scores up once per request, then applies the entries of the pass.
void cprofiles_pass(CProfilesSection* section, ClientConnection& connection, int pass) {
    if (section == nullptr || !connection.txn.request || connection.txn.request->host.empty())
        return;
    const SettingsView<CProfilesSettings> current = section->settings(connection.config);
    if (current->enabled == 0) return;
    // A first category of -1 marks a request not yet looked up, so both passes share one lookup.
    if (connection.txn.categories[0] == -1) section->store_cprofiles(connection, *current);
    CProfilesSection::check_profiles(connection, pass, *current);
}

}  // namespace

// The pass that honours the entries' profile conditions, run after cprofiles_classify_run's pass
// 0.
void cprofiles_second(void* self, ClientConnection& connection) {
    cprofiles_pass(static_cast<CProfilesSection*>(self), connection, 1);
}

// Thread body: polls every 10 seconds until the section is enabled, loads hints, the saved cache
// and the feed once, then saves the cache every 60 seconds forever. The feed path is read only
// once, at the start.
void cprofiles_cachedump(void* arg) {
    auto* section = static_cast<CProfilesSection*>(arg);
    const std::string feed = options().cpfeed;
    while (!section->is_enabled()) sleep(10);
    section->cprofile_filetocache_insert();
    section->get_access_log_url(feed);
    for (;;) {
        section->cprofile_dnstofile_insert();
        sleep(60);
    }
}

// The unconditional pass; it changes only profiles and categories, so the request always
// continues.
Verdict cprofiles_classify_run(void* self, ClientConnection* connection, Filebuf*) {
    cprofiles_pass(static_cast<CProfilesSection*>(self), *connection, 0);
    return Verdict::Continue;
}
