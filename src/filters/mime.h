// MIME filter: refuses responses by their content type, with the request's host and path and
// the client's profiles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/regexp.h"
#include "config/section.h"
#include "http/stages.h"

struct ClientConnection;

/// One entry of the allow or block list (or the section's default entry).
struct Mime {
    bool enabled = true;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    std::string host;      ///< pattern; empty: any host
    std::string path;      ///< pattern; empty: any path
    std::string mimetype;  ///< pattern; empty: any type
    RegexPtr host_expression;
    RegexPtr path_expression;
    RegexPtr mimetype_expression;
    std::string template_name;  ///< empty: the section's
    std::string display;        ///< the configured item as HTML, for the diagnostic page
};

/// The mime-filtering section's settings, one immutable snapshot.
struct MimeSettings {
    std::vector<Mime> allow;
    std::vector<Mime> block;
    int32_t enabled = 0;
    int32_t order = 0;
    std::string template_name;  ///< empty: the built-in page
};

/// The section "mime-filtering".
class MimeSection : public SettingsSection<MimeSettings> {
public:
    MimeSection();
    /// From a given schema document (tests).
    explicit MimeSection(const tinyxml2::XMLDocument& schema);

    void update() override;

    /// The entry that refuses the connection's response, the default entry (allow first, no
    /// allow entry matched), or none (it passes). The entry lives in the connection's pinned
    /// settings, or in the section's current ones until the next update.
    const Mime* check(const ClientConnection& connection) const;
    /// Runs check and, when an entry refuses, answers with its page (403) and fills the
    /// access-log record. True when it refused.
    bool check_and_block(ClientConnection& connection) const;
    /// Answers the URL command "mime": a page naming the entry that decides for the response.
    void check_show(ClientConnection& connection) const;
    const Mime& default_entry() const { return default_; }

    static const std::vector<FieldSpec>& global_layout();
    static const std::vector<FieldSpec>& item_layout();

private:
    std::shared_ptr<const MimeSettings> settings_build() const;
    const Mime* check(const ClientConnection& connection, const MimeSettings& current) const;

    const Mime default_;
};

/// Response-type processor (self: the MimeSection): answers the "mime" command with its page,
/// or refuses the answer by its type (Stop); a stored copy is judged as a server's answer.
Verdict mime_type_run(void* self, ClientConnection* connection, Filebuf* buffer);
