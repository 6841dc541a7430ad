// Header filter: removes request and response header lines by name and value patterns, and
// inserts configured lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/regexp.h"
#include "config/section.h"
#include "http/stages.h"

struct ClientConnection;

/// `Header::direction` bits, also the direction argument of HeaderSection::filter.
enum : int32_t { HEADER_FILTER_REQUEST = 0x1, HEADER_FILTER_RESPONSE = 0x2 };

/// One entry of the allow, deny or insert list.
struct Header {
    bool enabled = true;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    std::string name;   ///< pattern (allow, deny) or the name of the line to add (insert)
    std::string value;  ///< pattern (allow, deny) or the value of the line to add (insert)
    RegexPtr name_expression;
    RegexPtr value_expression;
    int32_t direction = 0;
};

/// The header-filtering section's settings, one immutable snapshot.
struct HeaderSettings {
    std::vector<Header> allow;
    std::vector<Header> deny;
    std::vector<Header> insert;
    int32_t enabled = 0;
    int32_t order = 0;
};

/// The section "header-filtering".
class HeaderSection : public SettingsSection<HeaderSettings> {
public:
    HeaderSection();
    /// From a given schema document (tests).
    explicit HeaderSection(const tinyxml2::XMLDocument& schema);

    void update() override;

    /// Filters the connection's request header (direction 1) or response header (2) into its
    /// filtered_headers; nothing when disabled or bypassed.
    void filter(ClientConnection& connection, int direction) const;

    static const std::vector<FieldSpec>& global_layout();
    static const std::vector<FieldSpec>& item_layout();

private:
    std::shared_ptr<const HeaderSettings> settings_build() const;

    const Header default_;
};

/// Request-filter processor (self: the HeaderSection): filters the request's fields.
Verdict header_filter_request_run(void* self, ClientConnection* connection, Filebuf* buffer);
/// Response-filter processor: filters the answer's fields, a stored copy's too.
Verdict header_filter_response_run(void* self, ClientConnection* connection, Filebuf* buffer);
