// Access control: the allow and deny lists, how an entry matches a client, and what an admitting
// entry gives the connection.
#include "auth/access.h"

#include <arpa/inet.h>

#include <charconv>

#include "auth/access_texts.h"
#include "auth/password_cache.h"
#include "http/connection.h"
#include "http/stages.h"
#include "logging/log.h"
#include "runtime/assert.h"

using namespace access_texts;

namespace {

using T = FieldType;

// settings_build reads these globals by position: 0 is order, 1 is ntlm_enabled, 2 and 3 are the
// auth service host and port.
const std::vector<FieldSpec> kAccessGlobals{
    {0, "order", T::BOOL},
    {1, "ntlm_enabled", T::BOOL},
    {2, "auth_service_host", T::STRING},
    {3, "auth_service_port", T::INT},
};

// access_from_item reads f[0] to f[13] by these positions, so an index here must keep naming the
// same field there.
const std::vector<FieldSpec> kAccessItems{
    {0, "enabled", T::BOOL},
    {1, "comment", T::STRING},
    {2, "log_profiles", T::BOOL},
    {3, "ldap_profiles", T::STRING_LIST},
    {4, "interfaces", T::STRING_LIST},
    {5, "client_addresses", T::IP_RANGE_LIST},
    {6, "authenticate", T::BOOL},
    {7, "entry_user", T::STRING},
    {8, "entry_password", T::STRING},
    {9, "access_flags", T::STRING_SELECT_MANY},
    {10, "bypass_mask", T::STRING_SELECT_MANY},
    {11, "interface_user", T::STRING},
    {12, "interface_password", T::STRING},
    {13, "add_profiles", T::STRING_LIST},
};

/// An identity text is at most this long.
constexpr size_t kIdentityMax = 511;
/// The address part of an interface pattern (an IPv6 one without its brackets) is at most this
/// long.
constexpr size_t kInterfaceAddressMax = INET6_ADDRSTRLEN - 1;

// Copies one configured item into an Access by field position. Numeric fields count as true when
// non-zero.
Access access_from_item(const Item& item) {
    const FieldVector& f = item.fields;
    Access a;
    a.enabled = f[0].value != 0;
    a.comment = f[1].text;
    a.log_profiles = f[2].value != 0;
    a.ldap_profiles = f[3].strings;
    a.interfaces = f[4].strings;
    a.client_addresses = f[5].ip_ranges;
    a.authenticate = f[6].value != 0;
    a.entry_user = f[7].text;
    // A pattern that does not compile is logged by reg_compile and imposes no condition on the
    // name; the login itself is still verified.
    if (a.authenticate && !a.entry_user.empty()) a.user_expression = reg_compile(a.entry_user, 1);
    a.entry_password = f[8].text;
    // All 32 bits are kept here, but setup passes only the low byte on to the transaction.
    a.access_flags = static_cast<uint32_t>(f[9].value);
    a.bypass_mask = static_cast<uint32_t>(f[10].value);
    a.interface_user = f[11].text;
    a.interface_password = f[12].text;
    a.add_profiles = f[13].strings;
    return a;
}

std::string identity_of(std::string_view user, std::string_view address) {
    std::string identity;
    identity.append(user).append("@").append(address);
    if (identity.size() > kIdentityMax) identity.resize(kIdentityMax);
    return identity;
}

/// "*:*", or "address:port" where either part may be "*" and an IPv6 address is bracketed
/// ("[::1]:3128"); a pattern without a colon never matches, nor does an address part longer
/// than an IPv6 address or an IPv6 address without brackets.
bool interface_pattern_matches(std::string_view pattern, const ClientConnection& connection) {
    if (pattern == "*:*") return true;
    // The last colon separates the port, so "[::1]:3128" splits into "[::1]" and "3128".
    size_t colon = pattern.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view address = pattern.substr(0, colon);
    // Brackets are stripped only when something lies between them. An unbracketed part that still
    // holds a colon is an unbracketed IPv6 address and is refused.
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    else if (address.find(':') != std::string_view::npos)
        return false;
    std::string_view port = pattern.substr(colon + 1);
    if (port != "*") {
        int number = -1;
        // The whole port text must parse as a number equal to the connection's port, so "3128x"
        // never matches.
        auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
        if (error != std::errc() || end != port.data() + port.size() || number != connection.port)
            return false;
    }
    if (address == "*") return true;
    return address.size() <= kInterfaceAddressMax && address == connection.interface;
}

// An entry with no interface patterns applies on every interface. Otherwise any one pattern that
// matches is enough.
bool interfaces_match(const Access& entry, const ClientConnection& connection) {
    if (entry.interfaces.empty()) return true;
    for (const auto& pattern : entry.interfaces)
        if (interface_pattern_matches(pattern, connection)) return true;
    return false;
}

// For an authenticating entry, the SSO user takes precedence over the supplied one. With no name
// at all, the entry matches, because the login is verified later. A name must pass
// user_expression, when there is one, and the directory profile test. An entry without entry_user
// matches only anonymous checks. Otherwise a given user must equal entry_user, and the password is
// compared only when both sides have one.
bool credentials_match(const Access& entry, const ClientConnection& connection,
                       const std::string* user, const std::string* password) {
    if (entry.authenticate) {
        const std::string* name = !connection.sso_user.empty() ? &connection.sso_user : user;
        if (name == nullptr) return true;
        if (entry.user_expression && !entry.user_expression->search(*name)) return false;
        return profile_find(connection.ldap_profiles, entry.ldap_profiles);
    }
    if (entry.entry_user.empty()) return user == nullptr;
    if (user != nullptr && *user != entry.entry_user) return false;
    return entry.entry_password.empty() || password == nullptr || *password == entry.entry_password;
}

/// The result of scanning one list.
struct Scan {
    const Access* entry = nullptr;
    // Set when an entry with client addresses met a client address that is not an IP literal.
    bool malformed = false;  ///< the client address could not be tested
};

// Returns the first enabled entry, in list order, whose interface, client address and credentials
// all match. A malformed client address ends the scan at the first interface-matching entry that
// lists addresses, and the refusal is logged. Entries without an address list are still tried
// before that point.
Scan scan_list(const std::vector<Access>& list, const ClientConnection& connection,
               const AccessClient& client, const std::string* user, const std::string* password) {
    for (const Access& entry : list) {
        if (!entry.enabled || !interfaces_match(entry, connection)) continue;
        if (!entry.client_addresses.empty()) {
            if (client.malformed) {
                putlog(LOG_SECURITY | LOG_ERRORS, kMalformatted,
                       client.forwarded ? kFromHeader : kFromConnection, client.address.c_str());
                return Scan{nullptr, true};
            }
            if (!entry.client_addresses.contains(client.address)) continue;
        }
        if (credentials_match(entry, connection, user, password)) return Scan{&entry, false};
    }
    return Scan{};
}

// True only for a literal IPv4 or IPv6 address. The buffer is sized for the larger IPv6 form.
bool ip_address(const std::string& text) {
    unsigned char parsed[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), parsed) == 1 ||
           inet_pton(AF_INET6, text.c_str(), parsed) == 1;
}

// Set by access_set_directory_profiles. While it is null, no directory profiles are filled in.
AccessDirectoryProfiles directory_profiles = nullptr;

}  // namespace

AccessClient access_client(const ClientConnection& connection) {
    AccessClient client;
    client.address = connection.ip;
    const HttpHeader* request = connection.txn.request.get();
    if (request != nullptr && !request->x_forwarded_for.empty() &&
        connection_from_trusted_proxy(connection)) {
        // The trusted proxy appended the address it saw last; earlier ones are the client's say.
        std::string_view list = request->x_forwarded_for;
        size_t comma = list.rfind(',');
        std::string_view last = comma == std::string_view::npos ? list : list.substr(comma + 1);
        while (!last.empty() && (last.front() == ' ' || last.front() == '\t'))
            last.remove_prefix(1);
        while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
        client.address = std::string(last);
        client.forwarded = true;
    }
    // An address that is not an IP literal is recorded here, not rejected. scan_list refuses it
    // only when an entry has to test it.
    client.malformed = !ip_address(client.address);
    return client;
}

// ---------------------------------------------------------------------------------------------
// AccessSection

AccessSection::AccessSection() : SettingsSection("access", 0) {
    // Publishing at construction gives settings() a snapshot before the first update.
    publish(settings_build());
}

AccessSection::AccessSection(const tinyxml2::XMLDocument& schema)
    : SettingsSection(schema, "access", 0) {
    publish(settings_build());
}

const std::vector<FieldSpec>& AccessSection::global_layout() {
    return kAccessGlobals;
}
const std::vector<FieldSpec>& AccessSection::item_layout() {
    return kAccessItems;
}

const Access& AccessSection::default_entry() {
    static const Access entry;
    return entry;
}

// Subsection 0 holds the allow list and subsection 1 the deny list. The asserts guard the
// positional reads in access_from_item.
std::shared_ptr<const AccessSettings> AccessSection::settings_build() const {
    FRELLA_ASSERT(globals.size() >= kAccessGlobals.size());
    FRELLA_ASSERT(subsections.size() >= 2);
    for (size_t list = 0; list < 2; ++list)
        FRELLA_ASSERT(subsections[list].fields.size() >= kAccessItems.size());
    auto s = std::make_shared<AccessSettings>();
    s->order = globals[0].value;
    s->ntlm_enabled = globals[1].value != 0;
    s->auth_service = AuthService{globals[2].text, globals[3].value};
    for (const auto& item : subsections[0].items) s->allow.push_back(access_from_item(item));
    for (const auto& item : subsections[1].items) s->deny.push_back(access_from_item(item));
    return s;
}

// Rebuilds the whole snapshot from the current fields and publishes it. Views taken earlier keep
// the previous one.
void AccessSection::update() {
    publish(settings_build());
}

AuthService AccessSection::auth_service() const {
    return settings()->auth_service;
}

bool AccessSection::is_ntlm_enabled(const ConfigSet* pinned) const {
    return settings(pinned)->ntlm_enabled;
}

// With order 0, deny entries are tested first. A client that no deny entry matches gets the
// default entry, and a denied client is admitted only if an allow entry matches. With any other
// order, a matching allow entry is required, and any matching deny entry, or a malformed address,
// overrides it.
const Access* AccessSettings::check(const ClientConnection& connection, const AccessClient& client,
                                    const std::string* user, const std::string* password) const {
    if (order == 0) {
        // Deny first: the deny entries see the client as anonymous, so that credentials nobody
        // has verified yet cannot take it past them.
        Scan denied = scan_list(deny, connection, client, nullptr, nullptr);
        // A malformed client address refuses the client before the allow list is consulted.
        if (denied.malformed) return nullptr;
        if (denied.entry == nullptr) return &AccessSection::default_entry();
        return scan_list(allow, connection, client, user, password).entry;
    }
    Scan allowed = scan_list(allow, connection, client, user, password);
    if (allowed.entry == nullptr) return nullptr;
    // The deny entries may test the user only when the admitting entry verifies it.
    bool verified = user != nullptr && allowed.entry->verifies_credentials();
    Scan denied = scan_list(deny, connection, client, verified ? user : nullptr,
                            verified ? password : nullptr);
    if (denied.malformed || denied.entry != nullptr) return nullptr;
    return allowed.entry;
}

// Clears verified_user and replaces the connection's profiles with the entry's add_profiles,
// skipping duplicates. It ORs the bypass mask into what the transaction already has, but replaces
// the access flags. An entry that verifies credentials marks the login as pending and leaves the
// identity to admit_with_credentials. Any other entry names the client anonymous at its address.
void AccessSection::setup(ClientConnection& connection, const AccessClient& client,
                          const Access& entry) const {
    connection.verified_user.clear();
    if (entry.verifies_credentials())
        connection.auth_flags |= AUTH_PENDING;
    else
        connection.identity = identity_of(kAnonymous, client.address);
    connection.profiles.clear();
    for (const auto& name : entry.add_profiles) {
        if (connection.profiles.has(name)) continue;
        connection.profiles.push_back(name);
        if (entry.log_profiles) StringList::show_p(kAdded, name);
    }
    connection.txn.bypass_mask |= entry.bypass_mask;
    connection.txn.access_flags = static_cast<uint8_t>(entry.access_flags & 0xFF);
    connection.interface_user = entry.interface_user;
    connection.interface_password = entry.interface_password;
    connection.rule_stats = entry.stats;
}

bool AccessSection::check_and_setup(ClientConnection& connection,
                                    const AccessClient& client) const {
    {
        // The view lives only in this block, so the refusal below is logged and recorded after the
        // snapshot has been released.
        const SettingsView<AccessSettings> current = settings(connection.config);
        if (const Access* entry = current->check(connection, client, nullptr, nullptr)) {
            setup(connection, client, *entry);
            return true;
        }
    }
    putlog(LOG_SECURITY | LOG_WARNINGS, kRefusedOnPort, connection.ip.c_str(), connection.port);
    // The refused request is logged as a direct, denied reply with status 403 and size 0.
    LogEntry& log = connection.txn.logentry;
    log.set_cachecode(LOG_CACHE_DENIED);
    log.set_peercode(LOG_PEER_DIRECT);
    log.peer = "filtrella";
    log.size = 0;
    log.status = 403;
    log.filter_name = kSectionFilter;
    log.filter_reason = kSectionReason;
    return false;
}

// Checks with the supplied user and password. If no entry admits them and the request carried
// Proxy-Authorization, an anonymous check is tried once more. Otherwise the login stays pending
// and the failure is logged.
void AccessSection::check_and_setup(ClientConnection& connection, const AccessClient& client,
                                    const std::string& user, const std::string& password) const {
    // The snapshot keeps the entry alive while PAM or the directory is asked; no lock is held.
    const SettingsView<AccessSettings> current = settings(connection.config);
    if (const Access* entry = current->check(connection, client, &user, &password)) {
        admit_with_credentials(connection, client, *entry, user, password);
        return;
    }
    const bool retry =
        connection.txn.request && !connection.txn.request->proxy_authorization.empty();
    if (retry) {
        if (const Access* anonymous = current->check(connection, client, nullptr, nullptr)) {
            setup(connection, client, *anonymous);
            return;
        }
    }
    connection.auth_flags |= AUTH_PENDING;
    putlog(LOG_SECURITY | LOG_WARNINGS, kAuthFailed, connection.ip.c_str(), user.c_str(),
           client.address.c_str());
}

// An authenticating entry verifies the login through basic_credentials_verify, and a failure
// leaves the login pending without setup. An entry with a fixed entry_user was already compared in
// credentials_match, so only its success is logged.
void AccessSection::admit_with_credentials(ClientConnection& connection, const AccessClient& client,
                                           const Access& entry, const std::string& user,
                                           const std::string& password) const {
    if (entry.authenticate) {
        if (!basic_credentials_verify(connection, user, password)) {
            connection.auth_flags |= AUTH_PENDING;
            return;
        }
    } else if (!entry.entry_user.empty()) {
        putlog(LOG_SECURITY | LOG_DEBUG, kAuthSucceeded, connection.ip.c_str(), user.c_str());
    }
    setup(connection, client, entry);
    // The pipeline selects the profiles again right after this stage, then applies the "bypass"
    // URL command (bypass_check) against the rights this entry gave.
    connection.auth_flags &= ~AUTH_PENDING;
    // Only credentials that the entry checked name the client; others leave it anonymous.
    if (entry.verifies_credentials()) {
        connection.identity = identity_of(user, client.address);
        connection.verified_user = user;
    }
}

// ---------------------------------------------------------------------------------------------
// Hooks of the directory and the NTLM/Negotiate exchange

void access_set_directory_profiles(AccessDirectoryProfiles fill) {
    // The hook stays in a single global and is replaced by each call.
    directory_profiles = fill;
}

void access_directory_profiles(ClientConnection& connection, const std::string& user) {
    // Clearing first keeps the directory profiles of an earlier user from surviving when there is
    // no hook or the hook adds none.
    connection.ldap_profiles.clear();
    if (directory_profiles != nullptr) directory_profiles(connection, user);
}

bool access_may_change_configuration(const ClientConnection& connection) {
    // Both the ACCESS_INTERFACE bit and a non-empty interface user from the admitting entry are
    // required.
    return (connection.txn.access_flags & ACCESS_INTERFACE) != 0 &&
           !connection.interface_user.empty();
}
