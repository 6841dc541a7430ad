// Templates: the pages the proxy answers with itself (errors, refusals, forms, the PAC script,
// the images and style of its own pages), built in or read from configured files.
#include "templates/template.h"

#include <strings.h>

#include "config/profile.h"
#include "http/access_record.h"
#include "http/connection.h"
#include "http/header.h"
#include "logging/access_log.h"
#include "logging/log.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "runtime/assert.h"
#include "runtime/text.h"
#include "templates/template_pages.h"
#include "templates/template_texts.h"

using namespace template_texts;

namespace {

/// The process's templates, handed by the composition root; none before it does.
const TemplateSection* process_templates = nullptr;

using T = FieldType;

const std::vector<FieldSpec> kTemplateGlobals{
    {0, "directory", T::STRING},
};

const std::vector<FieldSpec> kTemplateItems{
    {0, "enabled", T::BOOL},
    {1, "comment", T::STRING},
    {2, "ldap_profiles", T::STRING_LIST},
    {3, "profiles", T::STRING_LIST},
    {4, "name", T::STRING},
    {5, "file", T::STRING},
    {6, "mimetype", T::STRING},
    {7, "code", T::INT},
    {8, "nobody", T::BOOL},
    {9, "parse", T::BOOL},
};

/// The status a configured code stands for: a value that is no HTTP status (0 when the field
/// was left empty) would leave the request without a status, so it answers 200.
int status_of_code(int code) {
    return code >= 100 && code <= 999 ? code : 200;
}

Template template_from_item(const Item& item) {
    const FieldVector& f = item.fields;
    Template t;
    t.enabled = f[0].value == 1;
    t.comment = f[1].text;
    t.ldap_profiles = f[2].strings;
    t.profiles = f[3].strings;
    t.name = f[4].text;
    t.file = f[5].text;
    t.mimetype = f[6].text;
    t.code = status_of_code(f[7].value);
    t.nobody = f[8].value != 0;
    t.parse = f[9].value == 1;
    return t;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

/// Whether a browser renders a body of this type as HTML, so substituted values need escaping.
bool renders_as_html(std::string_view mime) {
    return s_strcasestr(mime, "html").has_value();
}

/// The connection's variables, set and derived.
VariableLookup variable_lookup(const ClientConnection& connection) {
    return [&connection](const std::string& name) { return connection_variable(connection, name); };
}

/// text with the connection's variables substituted when parse is set.
Filebuf substituted(ClientConnection& connection, std::string_view text, bool parse, bool html) {
    Filebuf part;
    part.add(text);
    if (parse) variables_parse(variable_lookup(connection), part, html);
    return part;
}

/// A built-in page. An HTML page starts with the shared head and the style sheet; the style
/// sheet is taken whole, never substituted again, so a value placed in it by its own template
/// cannot expand a second time.
std::unique_ptr<Filebuf> builtin_get(const TemplateSection* section, ClientConnection& connection,
                                     const Page& page) {
    auto buffer = std::make_unique<Filebuf>();
    const bool html = renders_as_html(page.mime);
    if (page.mime == kHtmlMime && !iequals(page.name, kStyleSheetName)) {
        const Page* head = template_page_find(kHtmlHeaderName);
        buffer->add(substituted(connection, head->body, page.parse, html).view());
        if (auto style = template_get(section, connection, kStyleSheetName, nullptr))
            buffer->add(style->view());
    }
    buffer->add(substituted(connection, page.body, page.parse, html).view());
    buffer->content_type = page.mime;
    return buffer;
}

/// A configured template read from its file; an unreadable file gives an empty body.
std::unique_ptr<Filebuf> configured_get(ClientConnection& connection, const Template& entry) {
    auto buffer = std::make_unique<Filebuf>();
    buffer->read(entry.file);
    if (!entry.mimetype.empty()) buffer->content_type = entry.mimetype;
    if (entry.parse)
        variables_parse(variable_lookup(connection), *buffer, renders_as_html(entry.mimetype));
    return buffer;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TemplateSection

TemplateSection::TemplateSection() : SettingsSection("templates", 0) {
    publish(settings_build());
}

TemplateSection::TemplateSection(const tinyxml2::XMLDocument& schema)
    : SettingsSection(schema, "templates", 0) {
    publish(settings_build());
}

const std::vector<FieldSpec>& TemplateSection::global_layout() {
    return kTemplateGlobals;
}
const std::vector<FieldSpec>& TemplateSection::item_layout() {
    return kTemplateItems;
}

std::shared_ptr<const TemplateSettings> TemplateSection::settings_build() const {
    FRELLA_ASSERT(!globals.empty());
    auto s = std::make_shared<TemplateSettings>();
    s->directory = globals[0].text;
    if (subsections.empty()) return s;
    FRELLA_ASSERT(subsections[0].fields.size() >= kTemplateItems.size());
    for (const auto& item : subsections[0].items) s->templates.push_back(template_from_item(item));
    return s;
}

void TemplateSection::update() {
    publish(settings_build());
}

std::optional<Template> TemplateSection::find(const ClientConnection& connection,
                                              std::string_view name) const {
    const SettingsView<TemplateSettings> current = settings(connection.config);
    for (const Template& t : current->templates) {
        if (!t.enabled || t.name.empty() || !iequals(t.name, name)) continue;
        if (!profile_find(connection.ldap_profiles, t.ldap_profiles) ||
            !profile_find(connection.profiles, t.profiles))
            continue;
        Template found = t;
        if (!found.file.empty() && found.file[0] != '/' && !current->directory.empty())
            found.file = current->directory + "/" + found.file;
        return found;
    }
    return std::nullopt;
}

std::unique_ptr<Filebuf> TemplateSection::get(ClientConnection& connection, std::string_view name,
                                              int* status_out) const {
    return template_get(this, connection, name, status_out);
}

bool TemplateSection::insert(ClientConnection& connection, Filebuf& buffer,
                             std::string_view name) const {
    auto body = get(connection, name, nullptr);
    if (!body) return false;
    buffer.add(body->view());
    return true;
}

bool TemplateSection::send(std::string_view name, ClientConnection& connection, int status) const {
    return template_answer(this, name, connection, status);
}

// ---------------------------------------------------------------------------------------------
// Getting and sending

std::unique_ptr<Filebuf> template_get(const TemplateSection* section, ClientConnection& connection,
                                      std::string_view name, int* status_out) {
    std::optional<Template> entry;
    if (section != nullptr) entry = section->find(connection, name);
    const Page* page = template_page_find(name);
    // The style sheet is what administrators restyle: a configured one replaces the built-in
    // sheet everywhere. Every other built-in page wins over a configured one of its name.
    if (page != nullptr && entry && iequals(name, kStyleSheetName) && !entry->file.empty())
        page = nullptr;
    if (page != nullptr) return builtin_get(section, connection, *page);
    if (!entry || entry->file.empty() || entry->nobody) return nullptr;
    auto buffer = configured_get(connection, *entry);
    if (status_out != nullptr) *status_out = entry->code;
    return buffer;
}

namespace {

std::unique_ptr<HttpHeader> answer_header(std::string_view name, int status, const Filebuf& body) {
    auto header = header_new();
    header->type = HEADER_RESPONSE;
    header->version = 2;
    header->status = status;
    header->headers.push_back(HeaderLine{1, kTemplateHeader, std::string(name)});
    header->content_length = body.size();
    header->flags |= HEADER_FLAG_LENGTH;
    header->content_type = body.content_type.value_or(kDefaultMime);
    header->cache_control = kNoCache;
    return header;
}

}  // namespace

bool template_answer(const TemplateSection* section, std::string_view name,
                     ClientConnection& connection, int status) {
    if ((connection.txn.flags & CONN_CLIENT_DONE) || !connection.client ||
        connection.client->failed())
        return false;
    // A request body nobody read would be taken for the next request: the connection ends
    // after this answer.
    if (connection.txn.request && (connection.txn.request->flags & HEADER_FLAG_HAS_BODY))
        connection.keepalive_client = false;
    int code = -1;
    auto body = template_get(section, connection, name, &code);
    if (!body) return false;
    auto header = answer_header(name, code != -1 ? code : status, *body);
    const bool head_only = (connection.txn.flags & CONN_HEAD) != 0;

    access_log_own_answer(connection, header->status, LOG_CACHE_MISS);
    connection.txn.logentry.size = head_only ? 0 : body->size();
    connection.txn.logentry.mime = header->content_type;

    if (header_send(*header, connection, SIDE_CLIENT, HEADER_TO_CLIENT) < 0) return false;
    if (!head_only && body->size() > 0 && connection.client->write(body->view()) < 0) return false;
    connection.client->flush();
    if (connection.client->failed()) return false;
    std::string shown(name);
    putlog(LOG_TEMPLATE, kSent, connection.ip.c_str(), shown.c_str());
    return true;
}

void template_set_section(const TemplateSection& section) {
    process_templates = &section;
}

bool template_send(ClientConnection& connection, std::string_view name, int status) {
    return template_answer(process_templates, name, connection, status);
}

std::unique_ptr<Filebuf> template_page(ClientConnection& connection, std::string_view name,
                                       int* status_out) {
    return template_get(process_templates, connection, name, status_out);
}

// ---------------------------------------------------------------------------------------------
// Tables

const char* code_to_error(int status) {
    for (const ReasonPhrase& reason : kReasons)
        if (reason.status == status) return reason.phrase;
    return kUnknownReason;
}

const char* connect_failure_template(ConnectFailure failure) {
    switch (failure) {
        case ConnectFailure::NoConnect:
            return "noconnect";
        case ConnectFailure::NoDns:
            return "nodns";
        case ConnectFailure::Other:
            break;
    }
    return "unknown";
}
