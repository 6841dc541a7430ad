// DNS blacklist: refuses requests whose host's domain a DNS-based blacklist zone lists.
#include "filters/dnsbl.h"

#include <time.h>

#include "filters/dnsbl_texts.h"
#include "filters/filter_page.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/urlcommand.h"
#include "logging/log.h"
#include "net/network.h"
#include "runtime/assert.h"

using namespace dnsbl_texts;

namespace {

using T = FieldType;

// The indexes here are the positions settings_build reads from globals, so adding or reordering
// fields means changing both.
const std::vector<FieldSpec> kDnsblGlobals{
    {0, "enabled", T::BOOL},
    {1, "template", T::STRING},
    {2, "zone", T::STRING},
    {3, "addresses", T::IP_RANGE_LIST},
};

/// Longest query name taken.
constexpr size_t kNameMax = 1023;

// A monotonic clock, so the ages kept in misses_ do not jump when the wall clock is changed.
int64_t now_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

}  // namespace

// For "a.b" with zone "z" the only name is "a.b.z": its first dot has no dot after it, so the loop
// stops after one name.
std::vector<std::string> dnsbl_query_names(std::string_view host, std::string_view zone) {
    std::vector<std::string> names;
    if (host.empty() || zone.empty()) return names;
    size_t start = 0;
    while (true) {
        const std::string_view domain = host.substr(start);
        const std::string name = std::string(domain) + "." + std::string(zone);
        // A name that is too long is skipped, but the loop goes on, so its shorter parent domains
        // are still asked.
        if (name.size() <= kNameMax) names.push_back(name);
        const size_t dot = domain.find('.');
        // Stop at two labels: what is left after the next dot has one label.
        if (dot == std::string_view::npos || domain.find('.', dot + 1) == std::string_view::npos)
            break;
        start += dot + 1;
    }
    return names;
}

// Settings are published at construction, so settings() has a snapshot before the first update.
DnsblSection::DnsblSection() : SettingsSection("dnsbl", 0) {
    publish(settings_build());
}

DnsblSection::DnsblSection(const tinyxml2::XMLDocument& schema)
    : SettingsSection(schema, "dnsbl", 0) {
    publish(settings_build());
}

// The assertion guards the fixed indexes below, which assume globals follow the order of
// kDnsblGlobals.
std::shared_ptr<const DnsblSettings> DnsblSection::settings_build() const {
    FRELLA_ASSERT(globals.size() >= kDnsblGlobals.size());
    auto s = std::make_shared<DnsblSettings>();
    s->enabled = globals[0].value;
    s->block_template = globals[1].text;
    s->zone = globals[2].text;
    s->addresses = globals[3].ip_ranges;
    return s;
}

void DnsblSection::update() {
    publish(settings_build());
}

const std::vector<FieldSpec>& DnsblSection::global_layout() {
    return kDnsblGlobals;
}

bool DnsblSection::check_and_block(ClientConnection& connection) {
    if (connection.txn.bypass_mask & BYPASS_DNSBL) return false;
    if (!connection.txn.request || connection.txn.request->host.empty()) return false;
    const std::string& host = connection.txn.request->host;
    // One snapshot is taken for the whole check, so every field comes from the same configuration
    // even if update publishes a new one meanwhile.
    const SettingsView<DnsblSettings> current = settings(connection.config);
    // Without a zone or listed addresses, or when disabled, no query is made.
    if (current->enabled == 0 || current->zone.empty() || current->addresses.empty()) return false;
    const std::string page =
        current->block_template.empty() ? kDefaultTemplate : current->block_template;
    const std::string& zone = current->zone;
    const IpRangeList& addresses = current->addresses;
    std::string listed;
    for (const std::string& name : dnsbl_query_names(host, zone)) {
        // The time is read again for each name because every query before it may have waited on
        // DNS.
        const int64_t now = now_seconds();
        // Only names with no answer are remembered; an answer outside the addresses is asked again
        // on the next request.
        if (misses_.recent(name, now)) continue;
        const std::optional<in_addr> answer = net_dns(name);
        if (!answer) {
            misses_.add(name, now);
            continue;
        }
        const std::string address = net_ntoa(*answer);
        if (addresses.contains(address)) {
            listed = address;
            break;
        }
    }
    if (listed.empty()) return false;
    // FILTER and REASON are cleared before FILTER is set, so a REASON left by an earlier filter
    // does not go with this refusal.
    connection.txn.variables.erase("FILTER");
    connection.txn.variables.erase("REASON");
    connection.txn.variables["FILTER"] = kFilterName;
    connection.txn.variables["DNSBL_IP"] = listed;
    filters_refuse(connection, page, kLogFilter, listed);
    putlog(LOG_DNSBL, kBlacklisted, host.c_str());
    return true;
}

// A call with no connection lets the request continue.
Verdict dnsbl_reqcheck(void* self, ClientConnection* connection, Filebuf* /*buffer*/) {
    if (connection == nullptr) return Verdict::Continue;
    return static_cast<DnsblSection*>(self)->check_and_block(*connection) ? Verdict::Stop
                                                                          : Verdict::Continue;
}
