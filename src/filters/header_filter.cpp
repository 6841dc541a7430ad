// Header filter: removes request and response header lines by name and value patterns, and
// inserts configured lines.
#include "filters/header_filter.h"

#include "config/profile.h"
#include "filters/filter_page.h"
#include "filters/header_filter_texts.h"
#include "filters/order.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/urlcommand.h"
#include "logging/log.h"
#include "runtime/assert.h"

using namespace header_filter_texts;

namespace {

using T = FieldType;

// Positions match globals[0] and globals[1] in settings_build.
const std::vector<FieldSpec> kHeaderGlobals{
    {0, "enabled", T::BOOL},
    {1, "order", T::BOOL},
};

// Indexes match f[0] to f[6] in header_from_item; direction is a mask of HEADER_FILTER_REQUEST and
// HEADER_FILTER_RESPONSE, so 3 applies both ways and 0 never applies.
const std::vector<FieldSpec> kHeaderItems{
    {0, "enabled", T::BOOL},
    {1, "comment", T::STRING},
    {2, "ldap_profiles", T::STRING_LIST},
    {3, "profiles", T::STRING_LIST},
    {4, "name", T::STRING},
    {5, "value", T::STRING},
    {6, "direction", T::INT},
};

/// An entry from an item. For the allow and deny lists (patterns) a pattern that does not
/// compile disables the entry: left out, it would match every line.
Header header_from_item(const Item& item, bool patterns) {
    const FieldVector& f = item.fields;
    Header entry;
    entry.enabled = f[0].value != 0;
    entry.comment = f[1].text;
    entry.ldap_profiles = f[2].strings;
    entry.profiles = f[3].strings;
    entry.name = f[4].text;
    entry.value = f[5].text;
    entry.direction = f[6].value;
    // Insert entries keep name and value as literal text and are never compiled, so an insert name
    // such as "X-(" does not disable its entry.
    if (!patterns) return entry;
    bool compiled = filters_pattern_compile(entry.name, entry.name_expression);
    compiled = filters_pattern_compile(entry.value, entry.value_expression) && compiled;
    if (filters_entry_disable(compiled, entry.enabled))
        putlog(LOG_ERRORS | LOG_HEADER, kEntryDisabled, filters_entry_name(entry.comment));
    return entry;
}

bool entry_applies(const Header& entry, const ClientConnection& connection, int direction) {
    // With entry.direction 2 and a request pass (1), 2 & 1 is 0 and the entry is skipped.
    return entry.enabled && (entry.direction & direction) != 0 &&
           profile_find(connection.ldap_profiles, entry.ldap_profiles) &&
           profile_find(connection.profiles, entry.profiles);
}

bool line_matches(const Header& entry, const ClientConnection& connection, int direction,
                  const HeaderLine& line) {
    if (!entry_applies(entry, connection, direction)) return false;
    if (entry.name_expression && !entry.name_expression->search(line.name)) return false;
    // A missing expression is no condition: an entry with empty name and value matches every line
    // in its direction.
    return !entry.value_expression || entry.value_expression->search(line.value);
}

const char* shown_value(const HeaderLine& line) {
    // Values of secret-named lines are masked in the log only; the header itself is unchanged.
    return header_is_secret(line.name) ? kMasked : line.value.c_str();
}

/// Puts a line into the header: a field the writer regenerates goes into the record's own slot
/// (a copied line would stand beside the regenerated one), any other into the filtered list.
void line_insert(HttpHeader& header, const std::string& name, const std::string& value) {
    if (std::string* slot = header_field_slot(header, name)) {
        *slot = value;
        // Marked forward 0, the same mark filter() reads to find a regenerated field whose slot
        // must be cleared on removal.
        header.filtered_headers.push_back(HeaderLine{0, name, value});
        return;
    }
    header.filtered_headers.push_back(HeaderLine{1, name, value});
}

}  // namespace

HeaderSection::HeaderSection() : SettingsSection("header-filtering", 0) {
    publish(settings_build());
}

HeaderSection::HeaderSection(const tinyxml2::XMLDocument& schema)
    : SettingsSection(schema, "header-filtering", 0) {
    publish(settings_build());
}

const std::vector<FieldSpec>& HeaderSection::global_layout() {
    return kHeaderGlobals;
}
const std::vector<FieldSpec>& HeaderSection::item_layout() {
    return kHeaderItems;
}

std::shared_ptr<const HeaderSettings> HeaderSection::settings_build() const {
    FRELLA_ASSERT(globals.size() >= kHeaderGlobals.size());
    // The three subsections are read in order: allow, deny, insert.
    FRELLA_ASSERT(subsections.size() >= 3);
    for (size_t list = 0; list < 3; ++list)
        FRELLA_ASSERT(subsections[list].fields.size() >= kHeaderItems.size());
    auto s = std::make_shared<HeaderSettings>();
    s->enabled = globals[0].value;
    s->order = globals[1].value;
    for (const auto& item : subsections[0].items) s->allow.push_back(header_from_item(item, true));
    for (const auto& item : subsections[1].items) s->deny.push_back(header_from_item(item, true));
    for (const auto& item : subsections[2].items)
        s->insert.push_back(header_from_item(item, false));
    return s;
}

void HeaderSection::update() {
    publish(settings_build());
}

void HeaderSection::filter(ClientConnection& connection, int direction) const {
    if (connection.txn.bypass_mask & BYPASS_HEADER) return;
    HttpHeader* header = direction == HEADER_FILTER_REQUEST ? connection.txn.request.get()
                                                            : connection.txn.response.get();
    if (header == nullptr) return;
    const SettingsView<HeaderSettings> current = settings(connection.config);
    if (current->enabled == 0) return;
    const char* side = direction == HEADER_FILTER_REQUEST ? kClient : kServer;
    header->flags |= HEADER_FLAG_FILTERED;
    // filtered_headers is rebuilt from the untouched headers on each call, so a second call gives
    // the same result instead of filtering twice; the flag is set even when no line is removed.
    header->filtered_headers.clear();
    header->filtered_headers.reserve(header->headers.size());
    LogQuota removals;
    for (const HeaderLine& line : header->headers) {
        // The callback ignores which list the entry came from. Any non-null result, default_
        // included, removes the line; null keeps it.
        const Header* remover =
            order_check(current->order != 0, current->allow, current->deny, default_,
                        [&](const Header& entry, bool) {
                            return line_matches(entry, connection, direction, line);
                        });
        if (remover == nullptr) {
            header->filtered_headers.push_back(line);
            continue;
        }
        // The removal happens whether or not the log quota grants a line; ungranted removals are
        // counted in over() and reported once after the loop.
        if (removals.take())
            putlog(LOG_HEADER, kRemoved, side, line.name.c_str(), shown_value(line));
        // A regenerated field leaves the block only when the record forgets it too.
        if (line.forward == 0)
            if (std::string* slot = header_field_slot(*header, line.name)) slot->clear();
    }
    if (removals.over() > 0)
        putlog(LOG_HEADER, kRemovedMore, side, static_cast<long long>(removals.over()));
    // Inserts run after removal, so an inserted line is never removed in the same pass; entries
    // with an empty name or value are skipped.
    for (const Header& entry : current->insert) {
        if (!entry_applies(entry, connection, direction) || entry.name.empty() ||
            entry.value.empty())
            continue;
        line_insert(*header, entry.name, entry.value);
        putlog(LOG_HEADER, kAdded, side, entry.name.c_str(),
               header_is_secret(entry.name) ? kMasked : entry.value.c_str());
    }
}

Verdict header_filter_request_run(void* self, ClientConnection* connection, Filebuf*) {
    // Returns Continue whatever happened: the header filter rewrites fields and never stops a
    // request.
    static_cast<const HeaderSection*>(self)->filter(*connection, HEADER_FILTER_REQUEST);
    return Verdict::Continue;
}

Verdict header_filter_response_run(void* self, ClientConnection* connection, Filebuf*) {
    // Same for responses: the direction only picks the response header and the "server" label in
    // the log.
    static_cast<const HeaderSection*>(self)->filter(*connection, HEADER_FILTER_RESPONSE);
    return Verdict::Continue;
}
