// The connection record: one client connection and the request being served on it.
#include "http/connection.h"

#include <strings.h>

#include "config/general.h"
#include "config/profile.h"
#include "version.h"

#include <string>

#include "http/access_rights.h"
#include "http/category_pass.h"
#include "http/connection_texts.h"
#include "logging/log.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "process/threads.h"
#include "stats/performance_log.h"

namespace {

// Installed by the server pool. While it stays null, connection_free releases no bound server
// connections.
ConnectionOwnerRelease owner_release = nullptr;
/// The sections every request reads, handed by the root (none in tests that set no sections).
const GeneralSection* general = nullptr;
// When this is null, connection_profiles_update skips the profile rules but still applies the
// general properties and settings.
ProfileSection* profiles = nullptr;
// Set together with its object by connection_set_category_pass. Both are handed back to the pass
// on every profiles update.
void (*category_pass)(void*, ClientConnection&) = nullptr;
void* category_pass_self = nullptr;

}  // namespace

Transaction::Transaction() {
    // Every one of the CONNECTION_CATEGORIES slots starts at -1 rather than 0.
    categories.fill(-1);
}

Transaction::~Transaction() = default;
Transaction::Transaction(Transaction&&) noexcept = default;
Transaction& Transaction::operator=(Transaction&&) noexcept = default;

ClientConnection::ClientConnection() = default;

ClientConnection::~ClientConnection() {
    // Counted for every record destroyed, including records made without a client socket.
    performance_log().connections_closed.add(1);
}

std::unique_ptr<ClientConnection> connection_new() {
    return std::make_unique<ClientConnection>();
}

std::unique_ptr<ClientConnection> connection_new(std::unique_ptr<Socket> client) {
    auto connection = connection_new();
    // The socket is moved in, so the caller's pointer is left empty.
    connection->client = std::move(client);
    return connection;
}

void connection_set_sections(const GeneralSection* general_section,
                             ProfileSection* profile_section) {
    general = general_section;
    profiles = profile_section;
}

bool connection_from_trusted_proxy(const ClientConnection& connection) {
    return general != nullptr && general->trusted_proxy_check(connection.ip, connection.config);
}

bool connection_connect_port_allowed(const ClientConnection& connection, int64_t port) {
    // Without general settings there is nothing that allows a port: refused.
    return general != nullptr && general->cportrange_check(connection, port);
}

void connection_settings_update(ClientConnection& connection) {
    if (!general) return;
    ConnectionSettings& settings = connection.settings;
    // The callback copies the fields of the general entry that applies. It runs only when
    // entry_use finds one.
    const bool found = general->entry_use(connection, [&settings](const General& entry) {
        settings.via = entry.via;
        settings.x_forwarded_for = entry.xforwardedfor;
        settings.compressout = entry.compressout;
        settings.compressin = entry.compressin;
        settings.maxdbuffer = entry.maxdbuffer;
        settings.maxubuffer = entry.maxubuffer;
        settings.bufferwait = entry.bufferwait;
        settings.tunnel_idle_timeout = entry.tunnel_timeout;
        settings.response_timeout = entry.response_timeout;
        settings.response_rate = static_cast<uint64_t>(entry.response_rate);
        settings.encodemime = entry.encodemime_re;
    });
    // With no entry found, the settings go back to the ConnectionSettings defaults (for example
    // response_timeout 3600, response_rate 1024). Values from an earlier match therefore do not
    // linger.
    if (!found) settings = ConnectionSettings{};
}

void connection_set_category_pass(void (*pass)(void* self, ClientConnection& connection),
                                  void* self) {
    category_pass = pass;
    category_pass_self = self;
}

void connection_profiles_update(ClientConnection& connection) {
    if (profiles) {
        ProfileRequest request;
        request.proxy_host = proxy_hostname;
        if (const HttpHeader* header = connection.txn.request.get()) {
            request.has_request_header = true;
            request.scheme = header->protocol;
            request.host = header->host;
            request.path = header->path;
            request.port = header->port;
            request.request_header = header->raw;
        }
        if (const HttpHeader* header = connection.txn.response.get()) {
            request.has_response_header = true;
            // An empty content type leaves the request's own default in place.
            if (!header->content_type.empty()) request.content_type = header->content_type;
            request.response_header = header->raw;
        }
        // URL commands earn profiles only for clients allowed to use them (access control),
        // and only for the request that carries them.
        request.url_commands_allowed = (connection.txn.access_flags & ACCESS_URL_COMMANDS) != 0;
        std::vector<std::string> command_names;
        for (const UrlCommand& command : connection.txn.url_commands)
            command_names.push_back(command.name);
        request.url_commands = command_names;
        // The hook captures the connection by reference and ignores the ProfileContext it is
        // given. It is used only inside the profiles_update call below, while this local request
        // exists.
        if (category_pass != nullptr)
            request.category_adjust = [&connection](ProfileContext&) {
                category_pass(category_pass_self, connection);
            };
        profiles->profiles_update(connection, request);
    }
    // The general entry that applies follows the profiles the rules left.
    if (general) general->set_general_properties(connection);
    connection_settings_update(connection);
}

namespace {

/// The value of a header line of list, by name (case-insensitive), for CLIENT[..]/SERVER[..].
std::optional<std::string> header_line_value(const HttpHeader* header, std::string_view name) {
    if (!header) return std::nullopt;
    // A name matches only at the same length and equal when case is ignored, so "host" finds
    // "Host". The first matching line wins.
    for (const HeaderLine& line : header->headers)
        if (line.name.size() == name.size() &&
            strncasecmp(line.name.data(), name.data(), name.size()) == 0)
            return line.value;
    return std::nullopt;
}

/// The variables derived from the connection and its request.
std::optional<std::string> derived_variable(const ClientConnection& c, const std::string& name) {
    const HttpHeader* request = c.txn.request.get();
    if (name == "IP") return c.ip;
    if (name == "PORT") return std::to_string(c.port);
    if (name == "TIME") return std::to_string(c.txn.logentry.start.tv_sec);
    if (name == "INTERFACE") return c.interface;
    if (name == "VERSION") return std::string(FRELLA_VERSION);
    if (name == "CLIENTID") return std::to_string(c.clientid);
    if (request) {
        if (name == "HTTP_HOST")
            return request->host.empty() ? std::nullopt : std::optional(request->host);
        if (name == "HTTP_FILE") return request->path;
        if (name == "HTTP_METHOD") return request->method;
        if (name == "HTTP_PROTO") return request->protocol;
        if (name == "HTTP_PORT") return std::to_string(request->port);
        if (name == "URL") return request->url;
    }
    const HttpHeader* response = c.txn.response.get();
    // "CLIENT[" reads the request's header lines and "SERVER[" the response's. The size test needs
    // at least one character between the brackets: "CLIENT[Host]" looks up "Host" (substr(7, 4)),
    // while "CLIENT[]" matches neither prefix.
    for (auto [prefix, header] : {std::pair{std::string_view("CLIENT["), request},
                                  std::pair{std::string_view("SERVER["), response}}) {
        if (name.size() > prefix.size() + 1 && name.compare(0, prefix.size(), prefix) == 0 &&
            name.back() == ']')
            return header_line_value(header, std::string_view(name).substr(
                                                 prefix.size(), name.size() - prefix.size() - 1));
    }
    // Unknown names, and request names asked for when there is no request, give nullopt.
    return std::nullopt;
}

}  // namespace

std::optional<std::string> connection_variable(const ClientConnection& connection,
                                               const std::string& name) {
    auto found = connection.txn.variables.find(name);
    // A variable set on the transaction shadows a derived one of the same name.
    if (found != connection.txn.variables.end()) return found->second;
    return derived_variable(connection, name);
}

std::map<std::string, std::string> connection_variables_all(const ClientConnection& connection) {
    std::map<std::string, std::string> all;
    for (const char* name : {"IP", "PORT", "TIME", "INTERFACE", "VERSION", "CLIENTID", "HTTP_HOST",
                             "HTTP_FILE", "HTTP_METHOD", "HTTP_PROTO", "HTTP_PORT", "URL"})
        if (auto value = derived_variable(connection, name)) all[name] = *value;
    const HttpHeader* request = connection.txn.request.get();
    const HttpHeader* response = connection.txn.response.get();
    for (auto [prefix, header] : {std::pair{"CLIENT", request}, std::pair{"SERVER", response}}) {
        if (!header) continue;
        for (const HeaderLine& line : header->headers) {
            std::string key = std::string(prefix) + "[";
            // Keys are lower-cased and the name is cut to 1023 characters, so "Content-Type"
            // becomes "CLIENT[content-type]". When a header name repeats, the last line's value
            // stays, because each later line overwrites the key.
            for (char ch : line.name.substr(0, 1023))
                key += static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            all[key + "]"] = line.value;
        }
    }
    // Set variables go in last, overriding derived values and header keys of the same name.
    for (const auto& [name, value] : connection.txn.variables) all[name] = value;
    return all;
}

void connection_reset_request(ClientConnection& connection) {
    // The raw config pointer points into the transaction's ConfigSetPtr (see
    // connection_pin_configuration). It is cleared before the old transaction and its reference
    // are dropped.
    connection.config = nullptr;
    connection.txn = Transaction();
    // LDAP profiles go with the request. The login state (auth_flags, sso_state, sso_user) stays
    // for the next request.
    connection.ldap_profiles.clear();
}

void connection_pin_configuration(ClientConnection& connection) {
    // The transaction holds the reference that keeps the set alive. connection.config only borrows
    // it and stays valid until the next connection_reset_request.
    connection.txn.config = config_current();
    connection.config = connection.txn.config.get();
}

void connection_set_owner_release(ConnectionOwnerRelease release) {
    owner_release = release;
}

void connection_free(std::unique_ptr<ClientConnection> connection) {
    if (!connection) return;
    // Bound server connections are released only for a real owner and only when a release function
    // was installed. The reset then runs the destructor, which counts the close.
    if (connection->owner != CONNECTION_NO_OWNER && owner_release != nullptr)
        owner_release(connection->owner);
    connection.reset();
}
