// URL blacklist: refuses requests whose host (or host and path) is listed in a category of a
// local database, read at start-up from a directory of category lists.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/section.h"
#include "http/stages.h"

struct ClientConnection;
class Filebuf;

/// The hosts and URLs of one category. Names are kept lower case in one text area and found by
/// binary search, so a list of a million domains costs little more than its text.
class BlacklistCategory {
public:
    /// A "domains" line: the whole domain is listed.
    void add_domain(std::string_view name);
    /// A "urls" line: host, optionally followed by a path beginning with "/".
    void add_url(std::string_view line);
    /// Sorts and merges what was added; lookups need it.
    void seal();

    /// Whether host (normalised: lower case, no trailing dot) or one of its parent domains at a
    /// label boundary is listed for path.
    bool matches(std::string_view host, std::string_view path) const;
    /// Names listed (after seal).
    size_t size() const { return names_.size(); }

private:
    struct Name {
        uint32_t offset;
        uint32_t length;
        uint32_t paths_first;  ///< index into paths_
        uint32_t paths_count;  ///< 0: the whole domain
    };
    struct Added {
        uint32_t offset, length;
        uint32_t path_offset, path_length;
        bool whole;
    };
    struct PathRef {
        uint32_t offset, length;
    };

    std::string_view text(uint32_t offset, uint32_t length) const {
        return std::string_view(text_).substr(offset, length);
    }
    uint32_t store(std::string_view s);
    const Name* find(std::string_view name) const;

    std::string text_;
    std::vector<Added> added_;
    std::vector<Name> names_;
    std::vector<PathRef> paths_;
};

/// The database: categories by name, byte-wise ascending.
using BlacklistDatabase = std::map<std::string, BlacklistCategory, std::less<>>;

/// Reads the database from directory (one subdirectory per category holding "domains" and
/// "urls"); none when the directory cannot be opened.
std::optional<BlacklistDatabase> urlbl_database_read(const std::string& directory);

/// One entry of the allow or block list (or the section's default entry).
struct URLBL {
    bool enabled = true;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    StringList blacklists;      ///< category names
    std::string template_name;  ///< empty: the section's
};

/// The urlblacklist section's settings, one immutable snapshot. The database of categories
/// is running state, read once from the directory and held apart.
struct URLBLSettings {
    std::vector<URLBL> allow;
    std::vector<URLBL> block;
    int32_t enabled = 0;
    int32_t order = 0;
    std::string directory;
    std::string template_name;
};

/// The section "urlblacklist".
class URLBLSection : public SettingsSection<URLBLSettings> {
public:
    URLBLSection();
    /// From a given schema document (tests).
    explicit URLBLSection(const tinyxml2::XMLDocument& schema);

    void update() override;
    using Section::load;
    /// Reads the database from the configured directory (start-up).
    void load();

    /// The entry that refuses the request, the default entry, or none; sets the template
    /// variables and the access-log record of every matching entry. The entry lives in the
    /// connection's pinned settings, or in the section's current ones until the next update.
    const URLBL* check(ClientConnection& connection) const;
    /// Runs check and answers a refused request. True when refused.
    bool check_and_block(ClientConnection& connection) const;
    const URLBL& default_entry() const { return default_; }
    /// Categories loaded.
    size_t categories() const;
    /// Every category that lists host (any case, a trailing dot ignored) for path; the search
    /// of the web interface.
    std::vector<std::string> categories_of(std::string_view host, std::string_view path) const;

    static const std::vector<FieldSpec>& global_layout();
    static const std::vector<FieldSpec>& item_layout();

private:
    std::shared_ptr<const URLBLSettings> settings_build() const;
    const URLBL* check(ClientConnection& connection, const URLBLSettings& settings) const;

    const URLBL default_;
    /// The categories; empty until load() has read them.
    Snapshot<BlacklistDatabase> database_{std::make_shared<const BlacklistDatabase>()};
};

/// The request-check processor (self: the URLBLSection): Stop when the request was refused (and
/// answered).
Verdict urlbl_reqcheck(void* self, ClientConnection* connection, Filebuf* buffer);
/// Configure hook (self: the URLBLSection): reads the database the first time it runs
/// (start-up).
Verdict urlbl_configure(void* self, void* first, void* second);
