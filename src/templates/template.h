// Templates: the pages the proxy answers with itself (errors, refusals, forms, the PAC script,
// the images and style of its own pages), built in or read from configured files.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/section.h"

struct ClientConnection;
class Filebuf;

/// One configured template of the section "templates".
struct Template {
    bool enabled = false;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    std::string name;  ///< compared ignoring case; an empty name is never used
    std::string file;  ///< absolute, or relative to the section's directory
    std::string mimetype;
    int code = 200;  ///< status sent with this template, replacing the caller's
    bool nobody = false;
    bool parse = false;  ///< substitute template variables in the body
};

/// The templates section's settings, one immutable snapshot.
struct TemplateSettings {
    std::vector<Template> templates;
    std::string directory;  ///< where relative template files are
};

/// The section "templates".
class TemplateSection : public SettingsSection<TemplateSettings> {
public:
    TemplateSection();
    /// From a given schema document (tests).
    explicit TemplateSection(const tinyxml2::XMLDocument& schema);

    void update() override;

    /// A new buffer holding the template's body with its content type set, or none. When a
    /// configured template supplied the body and status_out is given, its status goes there.
    std::unique_ptr<Filebuf> get(ClientConnection& connection, std::string_view name,
                                 int* status_out) const;
    /// Appends the template's body to buffer: true when there is such a template.
    bool insert(ClientConnection& connection, Filebuf& buffer, std::string_view name) const;
    /// Answers the client with the template: true when a response was sent, false when nothing
    /// was (no such template, or no client to answer).
    bool send(std::string_view name, ClientConnection& connection, int status) const;

    /// Expected layouts: position, name, type.
    static const std::vector<FieldSpec>& global_layout();
    static const std::vector<FieldSpec>& item_layout();

    /// A copy of the first enabled, named template matching name and the connection's
    /// profiles, with its file joined to the directory; none when no entry applies.
    std::optional<Template> find(const ClientConnection& connection, std::string_view name) const;

private:
    std::shared_ptr<const TemplateSettings> settings_build() const;
};

/// Makes section the process's templates, the ones template_page and template_send use; the
/// composition root calls it once at start-up.
void template_set_section(const TemplateSection& section);
/// TemplateSection::send on the process's section (the built-in pages alone before it exists):
/// true when a response was sent.
bool template_send(ClientConnection& connection, std::string_view name, int status);
/// The template's body from the process's section (the built-in pages alone before it exists);
/// see TemplateSection::get.
std::unique_ptr<Filebuf> template_page(ClientConnection& connection, std::string_view name,
                                       int* status_out);

/// The template's body from the given section (none: built-in pages only); see get.
std::unique_ptr<Filebuf> template_get(const TemplateSection* section, ClientConnection& connection,
                                      std::string_view name, int* status_out);
/// Answers the client with the template from the given section (none: built-in pages only).
bool template_answer(const TemplateSection* section, std::string_view name,
                     ClientConnection& connection, int status);

/// The reason phrase of a status ("Unknown" for statuses without one).
const char* code_to_error(int status);
/// Why a connection to the server could not be set up, as far as the error page tells.
enum class ConnectFailure {
    NoConnect,  ///< the server (or a parent) could not be connected to
    NoDns,      ///< the host does not resolve
    Other,      ///< anything else
};
/// The template answering a failed connection set-up: "noconnect", "nodns" or "unknown".
const char* connect_failure_template(ConnectFailure failure);
