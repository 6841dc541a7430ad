// URL filter: refuses requests by the host and path of their URL, the address their host
// resolves to and the client's profiles, with a block page.
#include "filters/filter.h"

#include "config/profile.h"
#include "filters/filter_page.h"
#include "filters/filter_texts.h"
#include "filters/order.h"
#include "http/connection.h"
#include "logging/log.h"
#include "net/network.h"
#include "runtime/assert.h"
#include "runtime/url.h"

using namespace filter_texts;

namespace {

using T = FieldType;

const std::vector<FieldSpec> kFilterGlobals{
    {0, "enabled", T::BOOL},
    {1, "order", T::BOOL},
    {2, "template", T::STRING},
};

const std::vector<FieldSpec> kFilterItems{
    {0, "enabled", T::BOOL},
    {1, "comment", T::STRING},
    {2, "ldap_profiles", T::STRING_LIST},
    {3, "profiles", T::STRING_LIST},
    {4, "host", T::STRING},
    {5, "path", T::STRING},
    {6, "addresses", T::IP_RANGE_LIST},
    {7, "template", T::STRING},
};

Filter filter_from_item(const Item& item) {
    const FieldVector& f = item.fields;
    Filter entry;
    entry.enabled = f[0].value != 0;
    entry.comment = f[1].text;
    entry.ldap_profiles = f[2].strings;
    entry.profiles = f[3].strings;
    entry.host = f[4].text;
    entry.path = f[5].text;
    entry.addresses = f[6].ip_ranges;
    entry.template_name = f[7].text;
    entry.display = filters_item_html(item);
    // A condition that does not compile would match everything if it were left out, widening
    // an allow entry or a block entry alike: the entry is disabled instead.
    bool compiled = filters_pattern_compile(entry.host, entry.host_expression);
    compiled = filters_pattern_compile(entry.path, entry.path_expression) && compiled;
    if (filters_entry_disable(compiled, entry.enabled))
        putlog(LOG_ERRORS | LOG_URLFILTER, kEntryDisabled, filters_entry_name(entry.comment));
    return entry;
}

/// Whether an entry of the allow list (allow_list) or the block list matches the request. A
/// destination address that is not known (offline, or a host that does not resolve) meets the
/// address condition of a block entry and never that of an allow entry: a check that cannot be
/// made does not let a request through.
bool filter_matches(const Filter& entry, const ClientConnection& connection,
                    const FilterTarget& target, bool allow_list) {
    if (!entry.enabled) return false;
    if (!profile_find(connection.ldap_profiles, entry.ldap_profiles) ||
        !profile_find(connection.profiles, entry.profiles))
        return false;
    if (entry.host_expression && !entry.host_expression->search(target.host)) return false;
    if (entry.path_expression && !entry.path_expression->search(target.path)) return false;
    if (entry.addresses.empty()) return true;
    if (!target.address) return !allow_list;
    return entry.addresses.contains(*target.address);
}

}  // namespace

FilterSection::FilterSection() : SettingsSection("url-filtering", 0) {
    publish(settings_build());
}

FilterSection::FilterSection(const tinyxml2::XMLDocument& schema)
    : SettingsSection(schema, "url-filtering", 0) {
    publish(settings_build());
}

const std::vector<FieldSpec>& FilterSection::global_layout() {
    return kFilterGlobals;
}
const std::vector<FieldSpec>& FilterSection::item_layout() {
    return kFilterItems;
}

std::shared_ptr<const FilterSettings> FilterSection::settings_build() const {
    FRELLA_ASSERT(globals.size() >= kFilterGlobals.size());
    FRELLA_ASSERT(subsections.size() >= 2);
    for (size_t list = 0; list < 2; ++list)
        FRELLA_ASSERT(subsections[list].fields.size() >= kFilterItems.size());
    auto s = std::make_shared<FilterSettings>();
    s->enabled = globals[0].value;
    s->order = globals[1].value;
    s->template_name = globals[2].text;
    for (const auto& item : subsections[0].items) s->allow.push_back(filter_from_item(item));
    for (const auto& item : subsections[1].items) s->block.push_back(filter_from_item(item));
    for (const auto* list : {&s->allow, &s->block})
        for (const Filter& entry : *list)
            s->needs_address |= entry.enabled && !entry.addresses.empty();
    return s;
}

void FilterSection::update() {
    publish(settings_build());
}

FilterTarget FilterSection::target_get(const ClientConnection& connection) const {
    return target_get(connection, *settings(connection.config));
}

FilterTarget FilterSection::target_get(const ClientConnection& connection,
                                       const FilterSettings& current) const {
    FilterTarget target;
    const HttpHeader* request = connection.txn.request.get();
    if (request == nullptr) return target;
    target.host = request->host;
    // Patterns meet the normalised path, so that an escape, a dot segment or a doubled slash
    // does not slip a path past them; the request goes on with the path it came with.
    target.path = path_normalise(request->path);
    if (current.needs_address && !(connection.txn.flags & CONN_OFFLINE) && !target.host.empty()) {
        target.address = net_dns_address(target.host);
    }
    return target;
}

const Filter* FilterSection::check(const ClientConnection& connection,
                                   const FilterTarget& target) const {
    return check(connection, target, *settings(connection.config));
}

const Filter* FilterSection::check(const ClientConnection& connection, const FilterTarget& target,
                                   const FilterSettings& current) const {
    return order_check(current.order != 0, current.allow, current.block, default_,
                       [&](const Filter& entry, bool allow_list) {
                           return filter_matches(entry, connection, target, allow_list);
                       });
}

bool FilterSection::check_and_block(ClientConnection& connection) const {
    if (connection.txn.bypass_mask & BYPASS_URL_FILTER) return false;
    std::string page;
    FilterTarget target;
    {
        const SettingsView<FilterSettings> current = settings(connection.config);
        target = target_get(connection, *current);
        if (current->enabled == 0) return false;
        const Filter* blocker = check(connection, target, *current);
        if (blocker == nullptr) return false;
        page = !blocker->template_name.empty()   ? blocker->template_name
               : !current->template_name.empty() ? current->template_name
                                                 : kDefaultTemplate;
    }
    putlog(LOG_URLFILTER, kBlocked, connection.ip.c_str(), target.host.c_str(),
           connection.txn.request->path.c_str());
    connection.txn.variables.erase("FILTER");
    connection.txn.variables.erase("REASON");
    connection.txn.variables["FILTER"] = kFilterName;
    filters_refuse(connection, page, kLogFilter, kLogReason);
    return true;
}

void FilterSection::check_show(ClientConnection& connection) const {
    const SettingsView<FilterSettings> current = settings(connection.config);
    const FilterTarget target = target_get(connection, *current);
    std::string content;
    {
        const Filter* blocker =
            current->enabled != 0 ? check(connection, target, *current) : nullptr;
        if (blocker == nullptr) {
            content = kNone;
        } else if (blocker == &default_) {
            content = kGlobalPolicy;
        } else {
            content = blocker->display;
        }
    }
    filters_page_send(
        connection, filters_format(kShowTitle, target.host.c_str(), target.path.c_str()), content);
}

Verdict filter_reqcheck(void* self, ClientConnection* connection, Filebuf* /*buffer*/) {
    if (self == nullptr || connection == nullptr || !connection->txn.request)
        return Verdict::Continue;
    return static_cast<const FilterSection*>(self)->check_and_block(*connection)
               ? Verdict::Stop
               : Verdict::Continue;
}

Verdict filter_page_run(void* self, ClientConnection* connection, Filebuf*) {
    if (!url_command_find(connection->txn.url_commands, "filter")) return Verdict::Continue;
    static_cast<const FilterSection*>(self)->check_show(*connection);
    return Verdict::Stop;
}
