// The network section: the addresses the proxy listens on, the caps on client connections and,
// per profile, the local address outgoing connections leave from. The sockets themselves belong
// to the networking module.
#include "config/network.h"

#include <algorithm>

#include "config/network_texts.h"
#include "logging/log.h"
#include "runtime/assert.h"

namespace {

using T = FieldType;

// Read by position in settings_build: index 0 and 1 become the two connection caps and index 2 the
// client pool bound, so a reorder here must be matched there.
const std::vector<FieldSpec> kGlobals{
    {0, "max_connections", T::INT},
    {1, "max_connections_per_address", T::INT},
    {2, "client_pool_max", T::INT},
};

// settings_build copies positions 0 to 3 of each listen item straight into a Listen, in this
// order.
const std::vector<FieldSpec> kListenItems{
    {0, "enabled", T::BOOL},
    {1, "comment", T::STRING},
    {2, "port", T::INT},
    {3, "address", T::STRING},
};

// Positions 0 to 4 of each interface item map to the Interface fields in this order.
const std::vector<FieldSpec> kInterfaceItems{
    {0, "enabled", T::BOOL},
    {1, "comment", T::STRING},
    {2, "ldap_profiles", T::STRING_LIST},
    {3, "profiles", T::STRING_LIST},
    {4, "address", T::STRING},
};

}  // namespace

// A snapshot is published at construction, so readers see the loaded values before any update().
NetworkSection::NetworkSection() : SettingsSection("network", 0) {
    publish(settings_build());
}

NetworkSection::NetworkSection(const tinyxml2::XMLDocument& schema)
    : SettingsSection(schema, "network", 0) {
    publish(settings_build());
}

const std::vector<FieldSpec>& NetworkSection::global_layout() {
    return kGlobals;
}
const std::vector<FieldSpec>& NetworkSection::listen_layout() {
    return kListenItems;
}
const std::vector<FieldSpec>& NetworkSection::interface_layout() {
    return kInterfaceItems;
}

std::shared_ptr<const NetworkSettings> NetworkSection::settings_build() const {
    auto s = std::make_shared<NetworkSettings>();
    // A schema from before the caps existed leaves them derived from the descriptor limit.
    if (globals.size() >= 2)
        s->limits = ConnectionLimits{std::max(globals[0].value, 0), std::max(globals[1].value, 0)};
    // Without a third global the pool bound is 0, the built-in bound.
    s->client_pool_max = globals.size() >= 3 ? std::max(globals[2].value, 0) : 0;
    // Subsection 0 holds the listen items and subsection 1 the interface items; the assertions
    // guard the direct field indexing below.
    if (!subsections.empty()) {
        FRELLA_ASSERT(subsections[0].fields.size() >= kListenItems.size());
        for (const auto& item : subsections[0].items) {
            const FieldVector& f = item.fields;
            // Entries with port -1 are kept in the snapshot; listen_get drops them together with
            // disabled ones.
            s->listens.push_back({f[0].value != 0, f[1].text, f[2].value, f[3].text});
        }
    }
    if (subsections.size() > 1) {
        FRELLA_ASSERT(subsections[1].fields.size() >= kInterfaceItems.size());
        for (const auto& item : subsections[1].items) {
            const FieldVector& f = item.fields;
            s->interfaces.push_back(
                {f[0].value != 0, f[1].text, f[2].strings, f[3].strings, f[4].text});
        }
    }
    return s;
}

void NetworkSection::update() {
    publish(settings_build());
}

std::vector<Listen> NetworkSection::listen_get() const {
    std::vector<Listen> out;
    // The result is a copy, so the caller keeps no reference into the snapshot.
    for (const auto& l : settings()->listens)
        if (l.enabled && l.port != -1) out.push_back(l);
    return out;
}

ConnectionLimits NetworkSection::limits_get() const {
    return settings()->limits;
}

int64_t NetworkSection::client_pool_max_get() const {
    return settings()->client_pool_max;
}

uint32_t NetworkSection::interface_select(const ProfileContext& connection) const {
    // Reads the configuration the request pinned, when there is one; the first enabled entry whose
    // directory and profile conditions both hold wins and later entries are not looked at.
    const SettingsView<NetworkSettings> current = settings(connection.config);
    for (const auto& i : current->interfaces) {
        if (!i.enabled || !profile_find(connection.ldap_profiles, i.ldap_profiles) ||
            !profile_find(connection.profiles, i.profiles))
            continue;
        putlog(LOG_NETWORK, network_section_texts::kBindingOutgoing, i.address.c_str());
        // An address that address_to_int cannot parse gives 0, any local address, and the search
        // still ends at this entry.
        return address_to_int(i.address).value_or(0);
    }
    return 0;
}
