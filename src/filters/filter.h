// URL filter: refuses requests by the host and path of their URL, the address their host
// resolves to and the client's profiles, with a block page.
#pragma once

#include <atomic>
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
/// address its host resolves to. Built before the section's lock is taken, so the DNS wait
/// happens outside it.
struct FilterTarget {
    std::string host;
    std::string path;  ///< normalised (path_normalise): "/%73ecret" is matched as "/secret"
    /// The first address (IPv4, else IPv6) as text; none when it was not looked up, could not
    /// be (offline) or the host does not resolve.
    std::optional<std::string> address;
};

/// The section "url-filtering".
class FilterSection : public Section {
public:
    FilterSection();
    /// From a given schema document (tests).
    explicit FilterSection(const tinyxml2::XMLDocument& schema);

    void update() override;

    /// The request's target, resolving its host (outside any section lock) only when some
    /// entry has an address condition and the request is not offline.
    FilterTarget target_get(const ClientConnection& connection) const;
    /// The entry that blocks the request, the default entry (allow first, no allow entry
    /// matched), or none (it passes). The caller holds the read lock.
    const Filter* check(const ClientConnection& connection, const FilterTarget& target) const;
    /// Runs check under the read lock and, when an entry blocks, answers with the block page
    /// (403) and fills the access-log record. True when the request was blocked.
    bool check_and_block(ClientConnection& connection) const;
    /// Answers the URL command "filter": a page naming the entry that would block the request.
    void check_show(ClientConnection& connection) const;
    const Filter& default_entry() const { return default_; }

    static const std::vector<FieldSpec>& global_layout();
    static const std::vector<FieldSpec>& item_layout();

private:
    void bind_globals();

    std::vector<Filter> allow_;
    std::vector<Filter> block_;
    Filter default_;
    /// Whether an enabled entry has an address condition; read without the lock.
    std::atomic<bool> needs_address_{false};
    const int32_t* enabled_ = nullptr;
    const int32_t* order_ = nullptr;
    const std::string* template_ = nullptr;
};

/// Route-check processor (self: the FilterSection): answers the "filter" command with the page
/// naming the entry that decides for the URL (Stop).
Verdict filter_page_run(void* self, ClientConnection* connection, Filebuf* buffer);

/// The request-check processor (self: the FilterSection): Stop when the request was blocked
/// (and answered).
Verdict filter_reqcheck(void* self, ClientConnection* connection, Filebuf* buffer);
