// MIME filter: refuses responses by their content type, with the request's host and path and
// the client's profiles.
#include "filters/mime.h"

#include "config/profile.h"
#include "filters/filter_page.h"
#include "filters/mime_texts.h"
#include "filters/order.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/urlcommand.h"
#include "logging/log.h"
#include "runtime/assert.h"
#include "runtime/url.h"

using namespace mime_texts;

namespace {

using T = FieldType;

// settings_build reads these by position: 0 enabled, 1 order (nonzero: allow list first), 2 the
// section's template name.
const std::vector<FieldSpec> kMimeGlobals{
    {0, "enabled", T::BOOL},
    {1, "order", T::BOOL},
    {2, "template", T::STRING},
};

// mime_from_item reads these fields by position, so their indexes and its f[n] must move together.
const std::vector<FieldSpec> kMimeItems{
    {0, "enabled", T::BOOL},
    {1, "comment", T::STRING},
    {2, "ldap_profiles", T::STRING_LIST},
    {3, "profiles", T::STRING_LIST},
    {4, "host", T::STRING},
    {5, "path", T::STRING},
    {6, "mimetype", T::STRING},
    {7, "template", T::STRING},
};

Mime mime_from_item(const Item& item) {
    const FieldVector& f = item.fields;
    Mime entry;
    entry.enabled = f[0].value != 0;
    entry.comment = f[1].text;
    entry.ldap_profiles = f[2].strings;
    entry.profiles = f[3].strings;
    entry.host = f[4].text;
    entry.path = f[5].text;
    entry.mimetype = f[6].text;
    entry.template_name = f[7].text;
    // Kept as HTML so check_show can print the deciding entry.
    entry.display = filters_item_html(item);
    bool compiled = filters_pattern_compile(entry.host, entry.host_expression);
    // Each pattern call comes before && compiled, so all three are compiled even after one fails,
    // and any failure leaves compiled false.
    compiled = filters_pattern_compile(entry.path, entry.path_expression) && compiled;
    compiled = filters_pattern_compile(entry.mimetype, entry.mimetype_expression) && compiled;
    if (filters_entry_disable(compiled, entry.enabled))
        putlog(LOG_ERRORS | LOG_MIME, kEntryDisabled, filters_entry_name(entry.comment));
    return entry;
}

/// Whether the entry matches; path is the request's path, normalised (path_normalise).
bool mime_matches(const Mime& entry, const ClientConnection& connection, std::string_view path) {
    if (!entry.enabled) return false;
    if (!profile_find(connection.ldap_profiles, entry.ldap_profiles) ||
        !profile_find(connection.profiles, entry.profiles))
        return false;
    // Dereferences request and response unchecked; check returns before calling here when either
    // is missing.
    const HttpHeader& request = *connection.txn.request;
    if (entry.host_expression && !entry.host_expression->search(request.host)) return false;
    if (entry.path_expression && !entry.path_expression->search(path)) return false;
    // No type expression matches any response, even one with no content type; with a pattern, an
    // empty type never matches.
    if (!entry.mimetype_expression) return true;
    const std::string& type = connection.txn.response->content_type;
    return !type.empty() && entry.mimetype_expression->search(type);
}

}  // namespace

MimeSection::MimeSection() : SettingsSection("mime-filtering", 0) {
    publish(settings_build());
}

MimeSection::MimeSection(const tinyxml2::XMLDocument& schema)
    : SettingsSection(schema, "mime-filtering", 0) {
    publish(settings_build());
}

const std::vector<FieldSpec>& MimeSection::global_layout() {
    return kMimeGlobals;
}
const std::vector<FieldSpec>& MimeSection::item_layout() {
    return kMimeItems;
}

// Both lists are rebuilt into a new snapshot and published whole; entries keep their configured
// order, which order_first_match scans first to last.
std::shared_ptr<const MimeSettings> MimeSection::settings_build() const {
    FRELLA_ASSERT(globals.size() >= kMimeGlobals.size());
    // subsections[0] holds the allow list and subsections[1] the block list; both must have every
    // item field.
    FRELLA_ASSERT(subsections.size() >= 2);
    for (size_t list = 0; list < 2; ++list)
        FRELLA_ASSERT(subsections[list].fields.size() >= kMimeItems.size());
    auto s = std::make_shared<MimeSettings>();
    s->enabled = globals[0].value;
    s->order = globals[1].value;
    s->template_name = globals[2].text;
    for (const auto& item : subsections[0].items) s->allow.push_back(mime_from_item(item));
    for (const auto& item : subsections[1].items) s->block.push_back(mime_from_item(item));
    return s;
}

void MimeSection::update() {
    publish(settings_build());
}

const Mime* MimeSection::check(const ClientConnection& connection) const {
    return check(connection, *settings(connection.config));
}

const Mime* MimeSection::check(const ClientConnection& connection,
                               const MimeSettings& current) const {
    // A disabled section, a bypass, or a missing request or response header all let the response
    // pass.
    if (current.enabled == 0 || (connection.txn.bypass_mask & BYPASS_MIME)) return nullptr;
    if (!connection.txn.request || !connection.txn.response) return nullptr;
    // Normalised once and shared by every entry's path test.
    const std::string path = path_normalise(connection.txn.request->path);
    // The list flag is ignored, so allow and block entries match the same way. Example: order set
    // and no allow entry matching gives &default_, refusing the response; order clear, a block
    // match and no allow match give that block entry.
    return order_check(
        current.order != 0, current.allow, current.block, default_,
        [&](const Mime& entry, bool) { return mime_matches(entry, connection, path); });
}

bool MimeSection::check_and_block(ClientConnection& connection) const {
    std::string page;
    {
        const SettingsView<MimeSettings> current = settings(connection.config);
        const Mime* blocker = check(connection, *current);
        if (blocker == nullptr) return false;
        page = !blocker->template_name.empty()   ? blocker->template_name
               : !current->template_name.empty() ? current->template_name
                                                 : kDefaultTemplate;
    }
    const HttpHeader& request = *connection.txn.request;
    const std::string& type = connection.txn.response->content_type;
    // An empty content type logs as kNoType here but shows as kUnknownType in MIME, e.g. no type
    // gives REASON (none) and MIME (UNKNOWN).
    const std::string reason = type.empty() ? kNoType : type;
    putlog(LOG_MIME, kBlockedType, reason.c_str(), request.host.c_str(), request.path.c_str());
    auto& variables = connection.txn.variables;
    variables.erase("FILTER");
    variables.erase("REASON");
    variables.erase("MIME");
    variables["FILTER"] = kFilterName;
    variables["MIME"] = type.empty() ? kUnknownType : type;
    variables["REASON"] = reason;
    putlog(LOG_MIME, kBlockedClient, connection.ip.c_str(), reason.c_str());
    // The server's body stays unread: its connection cannot serve another request.
    connection.keepalive_server = false;
    // The reason, the content type or kNoType, is also the access-log reason.
    filters_refuse(connection, page, kLogFilter, reason);
    return true;
}

void MimeSection::check_show(ClientConnection& connection) const {
    std::string content;
    {
        const SettingsView<MimeSettings> current = settings(connection.config);
        const Mime* blocker = check(connection, *current);
        // Nothing refusing shows kNone, the default entry (recognised by address) kGlobalPolicy,
        // and any list entry its HTML display.
        content = blocker == nullptr     ? kNone
                  : blocker == &default_ ? kGlobalPolicy
                                         : blocker->display;
    }
    const HttpHeader& request = *connection.txn.request;
    filters_page_send(connection,
                      filters_format(kShowTitle, request.host.c_str(), request.path.c_str()),
                      content);
}

// connection is dereferenced without a null check, and the buffer is unused.
Verdict mime_type_run(void* self, ClientConnection* connection, Filebuf*) {
    const auto& mime = *static_cast<const MimeSection*>(self);
    // The mime command replaces filtering: the page is sent and no block decision is made.
    if (url_command_find(connection->txn.url_commands, "mime")) {
        mime.check_show(*connection);
        // The server's body stays unread: its connection cannot serve another request.
        connection->keepalive_server = false;
        return Verdict::Stop;
    }
    return mime.check_and_block(*connection) ? Verdict::Stop : Verdict::Continue;
}
