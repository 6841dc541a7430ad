// The network section: the addresses the proxy listens on, the caps on client connections and,
// per profile, the local address outgoing connections leave from. The sockets themselves belong
// to the networking module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/profile.h"
#include "config/section.h"
#include "net/listener.h"

/// One configured listening address.
struct Listen {
    bool enabled = false;
    std::string comment;
    int port = -1;        ///< -1: unset, the entry is skipped
    std::string address;  ///< dotted IPv4; empty or unparsable means all local addresses
};

/// One per-profile local address for outgoing connections.
struct Interface {
    bool enabled = false;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    std::string address;
};

/// The network section's settings, one immutable snapshot.
struct NetworkSettings {
    ConnectionLimits limits;
    int64_t client_pool_max = 0;
    std::vector<Listen> listens;
    std::vector<Interface> interfaces;
};

/// The section "network".
class NetworkSection : public SettingsSection<NetworkSettings> {
public:
    NetworkSection();
    /// From a given schema document (tests).
    explicit NetworkSection(const tinyxml2::XMLDocument& schema);

    void update() override;

    /// A copy of the enabled listening entries whose port is set, in configured order: what
    /// the listener opens at start-up.
    std::vector<Listen> listen_get() const;
    /// The caps on client connections as configured (0: derived from the descriptor limit).
    ConnectionLimits limits_get() const;
    /// Most idle client connections parked at once (0: the built-in bound).
    int64_t client_pool_max_get() const;
    /// The local address (host byte order) for a direct outgoing connection of this
    /// connection, or 0 for any.
    uint32_t interface_select(const ProfileContext& connection) const;

    /// Expected layout of the globals, and item layouts of the two subsections: position,
    /// name, type.
    static const std::vector<FieldSpec>& global_layout();
    static const std::vector<FieldSpec>& listen_layout();
    static const std::vector<FieldSpec>& interface_layout();

private:
    std::shared_ptr<const NetworkSettings> settings_build() const;
};
