// The connection record: one client connection and the request being served on it.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/profile.h"
#include "config/regexp.h"
#include "http/header.h"
#include "http/stored.h"
#include "http/urlcommand.h"
#include "logging/access_log.h"
#include "net/listener.h"
#include "net/network.h"
#include "process/threads.h"
#include "stats/stats.h"

class GeneralSection;
class Socket;
class Filebuf;

/// "Unlimited" for the 64-bit byte limits of a connection.
inline constexpr uint64_t CONNECTION_UNLIMITED = UINT64_MAX;
/// `owner` of a connection whose server connections are not bound to it.
inline constexpr uint32_t CONNECTION_NO_OWNER = 0xFFFFFFFFu;
inline constexpr int CONNECTION_CATEGORIES = 32;
inline constexpr int CONNECTION_DEFAULT_TIMEOUT = 60;

/// `ClientConnection::flags` bits: the state of the current request; 0 after every request.
enum : uint32_t {
    CONN_BUFFERED = 0x1,          ///< the response is buffered in memory before it is passed on
    CONN_VALIDATING = 0x2,        ///< a cached copy is being validated with the origin
    CONN_VALIDATED = 0x4,         ///< the cached copy was validated during this request
    CONN_CACHE_WRITING = 0x8,     ///< the response is being written into the cache entry
    CONN_CACHE_LOOKUP = 0x100,    ///< the request could be answered from the cache
    CONN_PARENT_AUTHED = 0x10,    ///< parent-proxy authentication answered once
    CONN_OFFLINE = 0x20,          ///< answer only from the cache
    CONN_FILTER_RESPONSE = 0x40,  ///< the response may be processed by the content filters
    CONN_SERVER_REUSED =
        0x80,  ///< the server socket came from the pool, or a data connection is reused
    CONN_COMPRESSED_FOR = 0x400,   ///< compressed content asked for a client that cannot take it
    CONN_TRANSFER_FAILED = 0x800,  ///< a transfer failed or was cut off
    CONN_HTTPS_COMMAND = 0x1000,   ///< URL command "https" seen
    CONN_SERVER_TLS = 0x2000,      ///< the server connection uses TLS
    CONN_CLIENT_DONE =
        0x4000,           ///< nothing more is written to the client; closed after this request
    CONN_HEAD = 0x10000,  ///< HEAD: no response body goes to the client
    CONN_PARENT_CHOSEN = 0x20000,    ///< a CARP member was chosen: its answer is not cached here
    CONN_UPLOAD_STREAMED = 0x40000,  ///< the request body is passed to the server as it arrives
    /// A login handshake (NTLM, Negotiate) replaced the request with the client's next one: what
    /// the pipeline took from the first is taken again from it.
    CONN_REQUEST_REPLACED = 0x80000,
    /// The request body is held whole in `body`: it goes out from there, again on a retry.
    CONN_UPLOAD_HELD = 0x100000
};

/// `auth_flags` bit: authentication is required and not yet satisfied; kept between requests.
inline constexpr uint32_t AUTH_PENDING = 0x2;

/// Where a connection's NTLM/Negotiate login stands; kept from request to request.
enum class SsoState {
    Pending,   ///< no exchange has finished; a challenge may be out
    LoggedIn,  ///< the exchange established `sso_user`
    Failed,    ///< the authentication service could not be reached or answered nothing usable
};

/// The scheme of the client's last credentials header.
enum class AuthScheme { Basic, Ntlm, Negotiate };

/// How the server of a request is reached. The numbers are those the route's text in a cache
/// key shows; the configuration's forward_type choices come in the order of the first four.
enum class ProxyType : int {
    Http = 0,         ///< through an HTTP parent proxy
    Socks4 = 1,       ///< through a SOCKS 4 server
    Socks5 = 2,       ///< through a SOCKS 5 server
    HttpConnect = 3,  ///< through a tunnel an HTTP parent opens with CONNECT
    Direct = 4,       ///< straight to the server
};

/// The general settings that apply to the request, copied in when profiles are selected. The
/// configuration layer fills them; the defaults are those of a connection no entry applies to.
struct ConnectionSettings {
    bool via = false;               ///< add or extend the Via header
    bool x_forwarded_for = false;   ///< send X-Forwarded-For with the client address
    bool compressout = false;       ///< true: content-code responses for clients that accept it
    bool compressin = false;        ///< true: ask servers for compressed content
    uint64_t maxdbuffer = 0;        ///< largest buffered response body, 0 for the built-in limit
    uint64_t maxubuffer = 0;        ///< largest buffered request body, 0 for the built-in limit
    int bufferwait = 0;             ///< seconds a response may be buffered before it streams
    int tunnel_idle_timeout = 300;  ///< seconds a CONNECT tunnel may stay silent
    /// Seconds a whole response, and a client's whole request body, may take; 0 or less: no
    /// limit.
    int response_timeout = 3600;
    uint64_t response_rate = 1024;  ///< bytes per second that extend that limit by a second
    /// MIME types that may be compressed for a client; none: no type may.
    RegexPtr encodemime;
};

/// Largest response or request body held in memory when the settings name no limit.
inline constexpr uint64_t PROTOCOL_BUFFER_DEFAULT = 8ull * 1024 * 1024;
/// The body limit in force under these settings: `maxdbuffer`, or the default without one.
inline uint64_t connection_buffer_limit(const ConnectionSettings& settings) {
    return settings.maxdbuffer > 0 ? settings.maxdbuffer : PROTOCOL_BUFFER_DEFAULT;
}

/// What one request earns and carries: its headers, body, template variables, access-log
/// record, route and parent credentials, bypass bits and byte counts. A fresh one is made for
/// every request (connection_reset_request), so nothing of one request reaches the next on the
/// same connection.
struct Transaction {
    Transaction();
    ~Transaction();
    Transaction(Transaction&&) noexcept;
    Transaction& operator=(Transaction&&) noexcept;

    uint32_t flags = 0;  ///< CONN_* bits of the request
    std::unique_ptr<HttpHeader> request;
    std::unique_ptr<HttpHeader> response;  ///< from the server, or prepared by a processor
    std::unique_ptr<Filebuf> body;         ///< request body, or the body of a prepared response
    std::map<std::string, std::string> variables;  ///< template variables of the request
    LogEntry logentry;                             ///< access-log record of the request
    UrlCommandList url_commands;
    UrlCommandList referer_commands;  ///< a GET's commands from its Referer, for the redirect
    std::array<int, CONNECTION_CATEGORIES> categories{};
    uint8_t access_flags = 0;           ///< rights the admitting access entry gives this request
    uint32_t bypass_mask = 0;           ///< filters this request is exempt from
    time_t buffer_deadline = 0;         ///< when buffering a response is given up, 0 for none
    uint64_t bytes = 0;                 ///< response body bytes passed on
    uint64_t upload_size = 0;           ///< declared length of the request body
    MessageDeadline response_deadline;  ///< the time limit of the server's whole answer
    MessageDeadline request_deadline;   ///< the time limit of the client's request body
    std::string proxy_host;             ///< parent or SOCKS server chosen for this request
    int proxy_port = 0;
    ProxyType proxy_type = ProxyType::Direct;
    std::string proxy_user, proxy_password, proxy_domain;  ///< credentials for the parent
    std::string proxy_authorization;  ///< credentials this proxy presents to the parent
    /// A stored copy delivered in place of the server's answer (its header is the response).
    std::unique_ptr<StoredAnswer> stored;
    std::unique_ptr<StoredAnswer> validating;  ///< a stored copy being validated with the origin
    std::unique_ptr<AnswerStore> store;        ///< keeps the server's answer as it arrives
    /// The server's answer header as it came, kept only when a stage rewrote it: what the cache
    /// keeps and judges is the origin's answer, never one client's version of it.
    std::string response_received;
    /// The client the server connection is bound to (a server asked it to log in), or none:
    /// decides whether the connection goes back to the server pool as private or common.
    uint32_t server_owner = CONNECTION_NO_OWNER;
    /// Every section's settings as they were when the request began; the request reads its
    /// configuration from here to its end, whatever a reload or an edit publishes meanwhile.
    ConfigSetPtr config;
};

/// One client connection: its sockets, addresses, the login state that persists from request
/// to request, and the transaction of the request being served. Its profile context (profiles,
/// LDAP profiles, time-outs) is what the configured entries are matched against.
struct ClientConnection : ProfileContext, WorkerJob {
    ClientConnection();
    ~ClientConnection() override;
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    /// The connection's place under the caps. Declared first so it is given back last, once
    /// the client's descriptor is closed.
    ConnectionTicket ticket;
    std::unique_ptr<Socket> client;
    std::unique_ptr<Socket> server;  ///< none when not connected
    std::string server_key;          ///< "host:port" the server socket was opened to
    std::string ip;                  ///< the client's address (the socket's peer)
    int port = 0;                    ///< local port the client connected to
    std::string interface;           ///< local address the client connected to
    int requests = 0;                ///< requests finished on this connection
    /// Registered with the client pool's epoll: left there, disarmed, while a worker holds the
    /// connection, so that parking it again is one re-arming call.
    bool pool_watched = false;
    bool keepalive_client = false;  ///< true: the client connection stays open after this answer
    bool keepalive_server = false;  ///< true: the server connection may be kept for reuse
    uint64_t download_left = CONNECTION_UNLIMITED;
    uint64_t upload_limit = CONNECTION_UNLIMITED;
    // Login state, kept from request to request.
    uint32_t auth_flags = 0;  ///< AUTH_PENDING persists from request to request
    SsoState sso_state = SsoState::Pending;
    AuthScheme auth_scheme = AuthScheme::Basic;
    std::string identity;
    /// The user whose credentials the admitting access entry verified; empty when the client
    /// was admitted without a login. Set by every admission.
    std::string verified_user;
    std::string sso_user;
    std::string sso_challenge;
    std::string ldap_dn;
    std::string interface_user, interface_password;
    uint32_t owner = CONNECTION_NO_OWNER;
    /// The statistics of the access entry that admitted the client (replaced with the entry).
    std::shared_ptr<RuleStats> rule_stats;
    ConnectionSettings settings;  ///< general settings the current profiles select
    Transaction txn;              ///< the request being served
};

/// A new record with the creation defaults and no sockets.
std::unique_ptr<ClientConnection> connection_new();
/// A new record with the creation defaults, owning the accepted client socket.
std::unique_ptr<ClientConnection> connection_new(std::unique_ptr<Socket> client);
/// The general and profile sections requests read; set once by the root at start-up.
void connection_set_sections(const GeneralSection* general, ProfileSection* profiles);
/// Whether the client is a trusted downstream proxy whose X-Forwarded-For may be believed, by
/// the configuration the request pinned.
bool connection_from_trusted_proxy(const ClientConnection& connection);
/// Whether the general entry that applies lets the client tunnel to port (false when none).
bool connection_connect_port_allowed(const ClientConnection& connection, int64_t port);
/// Runs the profile rules for the request (and its response, when there is one) and takes the
/// general settings that then apply: time-outs, buffers, compression, Via, X-Forwarded-For.
void connection_profiles_update(ClientConnection& connection);
/// Takes the general settings that apply to the connection's profiles.
void connection_settings_update(ClientConnection& connection);
/// The value of a template variable: one set on the connection, or one derived from it (IP,
/// PORT, TIME, INTERFACE, VERSION, CLIENTID, HTTP_HOST, HTTP_FILE, HTTP_METHOD, HTTP_PROTO,
/// HTTP_PORT, URL, CLIENT[name], SERVER[name]). Derived values are computed only when a page
/// asks for them, not for every request.
std::optional<std::string> connection_variable(const ClientConnection& connection,
                                               const std::string& name);
/// Every variable of the connection, set and derived (for the variables page).
std::map<std::string, std::string> connection_variables_all(const ClientConnection& connection);
/// Clears what a request earned, before the next request on the same connection.
void connection_reset_request(ClientConnection& connection);
/// Pins the current configuration set for the request that begins.
void connection_pin_configuration(ClientConnection& connection);
/// Releases the record and everything it owns; closes the pooled server connections bound to it.
void connection_free(std::unique_ptr<ClientConnection> connection);

/// Closes pooled server connections bound to an owner; installed by the server pool.
using ConnectionOwnerRelease = void (*)(uint32_t owner);
void connection_set_owner_release(ConnectionOwnerRelease release);
