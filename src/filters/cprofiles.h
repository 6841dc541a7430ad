// Category profiles: classify the site a request addresses through a category zone's MX
// answers and add or remove connection profiles by the site's score in each category.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/section.h"
#include "filters/cprofiles_cache.h"
#include "http/stages.h"

struct ClientConnection;

/// One entry.
struct CProfile {
    bool enabled = false;
    std::string comment;
    bool logchanges = false;
    StringList ldap_profiles;
    StringList profiles;
    StringList categorynames;
    std::string scorerange;
    StringList addprofiles;
    StringList removeprofiles;
};

/// The low and high bound of a score range ("40-60", or "50" for both); none when empty.
std::optional<std::pair<int, int>> cprofiles_range(const std::string& text);

/// The cProfiles section's settings, one immutable snapshot. The category cache is running
/// state and stays apart, with its own lock.
struct CProfilesSettings {
    std::vector<CProfile> entries;  ///< empty while the section is off
    int32_t enabled = 0;
    std::string hints_directory;
    std::string zone;  ///< empty: sites are asked as they are
};

/// The section "cProfiles".
class CProfilesSection : public SettingsSection<CProfilesSettings> {
public:
    CProfilesSection();
    /// From a given schema document (tests).
    explicit CProfilesSection(const tinyxml2::XMLDocument& schema);

    void update() override;
    bool is_enabled() const;
    std::string hints_directory() const;

    /// The site's scores, from the cache or, on a miss, from the category zone (asked with no
    /// lock held); none when the zone has no answer (remembered for a while).
    std::optional<CategoryScores> cp_cache_search(const std::string& site);
    /// The same, asking the given zone on a miss.
    std::optional<CategoryScores> cp_cache_search(const std::string& site, const std::string& zone);
    void cp_cache_purge(const std::string& site) { cache_.purge(site); }
    /// Looks the request's host up into the connection's scores; 1 when found.
    int store_cprofiles(ClientConnection& connection);
    /// The same, asking the zone of the given settings on a miss.
    int store_cprofiles(ClientConnection& connection, const CProfilesSettings& current);
    /// Applies the entries: pass 0 takes the entries without profile conditions, pass 1 those
    /// whose conditions the connection meets.
    void check_profiles(ClientConnection& connection, int pass) const;
    /// The same with the given settings' entries.
    static void check_profiles(ClientConnection& connection, int pass,
                               const CProfilesSettings& current);

    /// Loads the hint files and the saved cache (start-up).
    void cprofile_filetocache_insert();
    /// Looks up the hosts of the feed file ahead of demand, then deletes it.
    void get_access_log_url(const std::string& feed);
    /// Saves the cache into the hints directory when records were added.
    void cprofile_dnstofile_insert();

    CategoryCache& cache() { return cache_; }

    static const std::vector<FieldSpec>& global_layout();
    static const std::vector<FieldSpec>& item_layout();

private:
    std::shared_ptr<const CProfilesSettings> settings_build() const;

    CategoryCache cache_;
};

/// Classify processor (self: the CProfilesSection): the site's categories and the entries of
/// the first pass, before the profile rules run.
Verdict cprofiles_classify_run(void* self, ClientConnection* connection, Filebuf* buffer);
/// The second pass, after the profile rules of every profiles update (self: the section).
void cprofiles_second(void* self, ClientConnection& connection);
/// The service thread (arg: the section): loads, looks up the feed, then saves every 60
/// seconds.
[[noreturn]] void cprofiles_cachedump(void* arg);
