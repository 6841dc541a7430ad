// Access control: who may use the proxy, whether they must log in, under which identity they are
// recorded, which rights they have and which profiles they receive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/regexp.h"
#include "config/section.h"
#include "http/access_rights.h"
#include "http/stages.h"
#include "stats/stats.h"

struct ClientConnection;
class Filebuf;

/// One configured entry of the allow or deny list (or the section's default entry).
struct Access {
    bool enabled = true;
    std::string comment;
    bool log_profiles = false;  ///< log each profile the entry adds
    StringList ldap_profiles;   ///< tested only for entries with authenticate
    StringList interfaces;      ///< "address:port" patterns of accepting sockets; empty: all
    IpRangeList client_addresses;
    bool authenticate = false;  ///< the client must prove its identity (PAM or directory)
    std::string entry_user;     ///< a pattern with authenticate, a literal name without
    RegexPtr user_expression;   ///< entry_user compiled, when authenticate and not empty
    std::string entry_password;
    uint32_t access_flags = ACCESS_ALL;
    uint32_t bypass_mask = 0;
    std::string interface_user;
    std::string interface_password;
    StringList add_profiles;
    /// The entry's statistics, shared by the copies of the entry; a rebuilt section starts
    /// new ones.
    std::shared_ptr<RuleStats> stats = std::make_shared<RuleStats>();

    /// Whether admitting a client through this entry checks the credentials it supplied.
    bool verifies_credentials() const {
        return authenticate || (!entry_user.empty() && !entry_password.empty());
    }
};

/// The address a request is matched and recorded under.
struct AccessClient {
    std::string address;     ///< the peer, or the X-Forwarded-For of a trusted peer
    bool forwarded = false;  ///< it came from X-Forwarded-For
    bool malformed = false;  ///< it is neither a dotted IPv4 nor an IPv6 address
};

/// The client address of the connection's request: X-Forwarded-For (its last address) only when
/// the peer is a trusted downstream proxy, otherwise the peer.
AccessClient access_client(const ClientConnection& connection);

/// Where NTLM and Negotiate logins are relayed when the proxy cannot verify them itself.
struct AuthService {
    std::string host;
    int port = 0;
};

/// The access section's settings: its lists and globals, one immutable snapshot.
struct AccessSettings {
    std::vector<Access> allow;
    std::vector<Access> deny;
    int32_t order = 0;  ///< 0: deny entries first
    bool ntlm_enabled = false;
    AuthService auth_service;

    /// The admitting entry, the default entry, or none (refused). user and password are both
    /// none for an anonymous check. Supplied credentials are not yet verified here, so they never
    /// keep a deny entry from applying. The result lives as long as these settings.
    const Access* check(const ClientConnection& connection, const AccessClient& client,
                        const std::string* user, const std::string* password) const;
};

/// The section "access".
class AccessSection : public SettingsSection<AccessSettings> {
public:
    AccessSection();
    /// From a given schema document (tests).
    explicit AccessSection(const tinyxml2::XMLDocument& schema);

    void update() override;

    /// Applies an admitting entry: pending flag or anonymous identity, profiles, bypass bits,
    /// rights and web-interface login.
    void setup(ClientConnection& connection, const AccessClient& client, const Access& entry) const;
    /// Anonymous admission: true when admitted (entry applied), false when refused (the
    /// access-log record is filled).
    bool check_and_setup(ClientConnection& connection, const AccessClient& client) const;
    /// Admission with credentials, verifying them for entries that ask it; the outcome is the
    /// connection's pending flag (clear: admitted) and identity.
    void check_and_setup(ClientConnection& connection, const AccessClient& client,
                         const std::string& user, const std::string& password) const;
    bool is_ntlm_enabled(const ConfigSet* pinned = nullptr) const;
    AuthService auth_service() const;
    /// The entry that admits when no deny entry applies and the deny entries come first.
    static const Access& default_entry();

    /// Expected layouts: position, name, type.
    static const std::vector<FieldSpec>& global_layout();
    static const std::vector<FieldSpec>& item_layout();

private:
    std::shared_ptr<const AccessSettings> settings_build() const;
    void admit_with_credentials(ClientConnection& connection, const AccessClient& client,
                                const Access& entry, const std::string& user,
                                const std::string& password) const;
};

/// The stage-7 processor, for the access section self: 1 when a response (refusal page, password
/// report or challenge) is prepared in the connection's response and body, 0 when the request may
/// proceed.
Verdict access_auth(void* self, ClientConnection* connection, Filebuf* body);
/// Prepares the "noaccess" page as the response.
void access_block(ClientConnection& connection);
/// Prepares the "password" page as the response.
void report_password_change(ClientConnection& connection);
/// Fills the error record (FILTER and REASON, the access-log fields) for a code of 1 to 8.
void set_access_error_code(ClientConnection& connection, int code);
/// Clears the error record.
void unset_access_error_code(ClientConnection& connection);
/// Whether the connection's client may change the configuration through the web interface:
/// the interface right and a login that the entry names. Without a login, read-only pages only.
bool access_may_change_configuration(const ClientConnection& connection);

/// Hooks the composition root fills: the directory fills a user's
/// directory profiles (set_connection_dn); the NTLM/Negotiate exchange runs on a credentials
/// header (ntlm_communicate) with the section the stage acts for, and sets `sso_state` LoggedIn
/// and `sso_user` when it succeeds.
using AccessDirectoryProfiles = void (*)(ClientConnection& connection, const std::string& user);
using AccessSsoExchange = void (*)(ClientConnection& connection, const std::string& header_value,
                                   const AccessSection& access);
void access_set_directory_profiles(AccessDirectoryProfiles fill);
void access_set_sso_exchange(AccessSsoExchange exchange);
/// Runs the directory hook for user (nothing without one).
void access_directory_profiles(ClientConnection& connection, const std::string& user);
