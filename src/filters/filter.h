// URL filter: refuses requests by the host and path of their URL, the address their host
// resolves to and the client's profiles, with a block page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/regexp.h"
#include "config/section.h"
#include "http/stages.h"
#include "http/urlcommand.h"

struct ClientConnection;
class Filebuf;

/// One entry of the allow or block list (or the section's default entry).
struct Filter {
    bool enabled = true;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    std::string host;  ///< pattern text; empty: any host
    std::string path;  ///< pattern text; empty: any path
    RegexPtr host_expression;
    RegexPtr path_expression;
    IpRangeList addresses;      ///< empty: any destination address
    std::string template_name;  ///< empty: the section's
    std::string display;        ///< the configured item as HTML, for the diagnostic page
};

/// What the filter knows of a request: its host, its path and, when some entry asks, the
/// address its host resolves to. Built before the entries are looked at, once per request.
struct FilterTarget {
    std::string host;
    std::string path;  ///< normalised (path_normalise): "/%73ecret" is matched as "/secret"
    /// The first address (IPv4, else IPv6) as text; none when it was not looked up, could not
    /// be (offline) or the host does not resolve.
    std::optional<std::string> address;
};

/// The url-filtering section's settings, one immutable snapshot.
struct FilterSettings {
    std::vector<Filter> allow;
    std::vector<Filter> block;
    int32_t enabled = 0;
    int32_t order = 0;
    std::string template_name;  ///< empty: the built-in block page
    /// Whether an enabled entry has an address condition.
    bool needs_address = false;
};

/// The section "url-filtering".
class FilterSection : public SettingsSection<FilterSettings> {
public:
    FilterSection();
    /// From a given schema document (tests).
    explicit FilterSection(const tinyxml2::XMLDocument& schema);

    void update() override;

    /// The request's target, resolving its host only when some entry has an address condition
    /// and the request is not offline.
    FilterTarget target_get(const ClientConnection& connection) const;
    /// The entry that blocks the request, the default entry (allow first, no allow entry
    /// matched), or none (it passes). The entry lives in the connection's pinned settings, or
    /// in the section's current ones until the next update.
    const Filter* check(const ClientConnection& connection, const FilterTarget& target) const;
    /// Runs check and, when an entry blocks, answers with the block page (403) and fills the
    /// access-log record. True when the request was blocked.
    bool check_and_block(ClientConnection& connection) const;
    /// Answers the URL command "filter": a page naming the entry that would block the request.
    void check_show(ClientConnection& connection) const;
    const Filter& default_entry() const { return default_; }

    static const std::vector<FieldSpec>& global_layout();
    static const std::vector<FieldSpec>& item_layout();

private:
    std::shared_ptr<const FilterSettings> settings_build() const;
    FilterTarget target_get(const ClientConnection& connection,
                            const FilterSettings& current) const;
    const Filter* check(const ClientConnection& connection, const FilterTarget& target,
                        const FilterSettings& current) const;

    const Filter default_;
};

/// Route-check processor (self: the FilterSection): answers the "filter" command with the page
/// naming the entry that decides for the URL (Stop).
Verdict filter_page_run(void* self, ClientConnection* connection, Filebuf* buffer);

/// The request-check processor (self: the FilterSection): Stop when the request was blocked
/// (and answered).
Verdict filter_reqcheck(void* self, ClientConnection* connection, Filebuf* buffer);
