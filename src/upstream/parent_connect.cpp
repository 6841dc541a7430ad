// Reaching the server by the route the forwarding rules chose: directly, through an HTTP parent
// proxy, through a tunnel the parent opens with CONNECT, or through a SOCKS 4 or 5 server.
#include <arpa/inet.h>
#include <strings.h>

#include <memory>
#include <optional>
#include <string>

#include "config/network.h"
#include "http/body.h"
#include "http/connection.h"
#include "http/header.h"
#include "logging/log.h"
#include "net/network.h"
#include "net/socket.h"
#include "runtime/base64.h"
#include "runtime/options.h"
#include "upstream/parent_connect.h"
#include "upstream/parent_connect_texts.h"
#include "upstream/parent_login_texts.h"
#include "upstream/parent_ntlm.h"
#include "upstream/socks.h"

namespace {

namespace texts = parent_connect_texts;

RouteResult route_fail(ClientConnection& connection, RouteResult error, std::string reason) {
    connection.txn.variables["REASON"] = std::move(reason);
    connection.server.reset();
    connection.server_key.clear();
    return error;
}

RouteResult socks4_failure(ClientConnection& connection, SocksResult result, int detail) {
    if (result == SocksResult::NoDns) return route_fail(connection, RouteResult::NoDns, "");
    switch (detail) {
        case 91:
            return route_fail(connection, RouteResult::ProxyUnreachable, texts::kSocks4Rejected);
        case 92:
            return route_fail(connection, RouteResult::ProxyRefused, texts::kSocks4NoIdent);
        case 93:
            return route_fail(connection, RouteResult::ProxyRefused, texts::kSocks4IdentMismatch);
        case SOCKS_DETAIL_EXCHANGE:
            return route_fail(connection, RouteResult::ProxyRefused, texts::kSocksBrokeOff);
        case SOCKS_DETAIL_BAD_REPLY:
            return route_fail(connection, RouteResult::ProxyRefused, texts::kSocksBadReply);
        default:
            return route_fail(connection, RouteResult::ProxyRefused, texts::kSocksUnknown);
    }
}

RouteResult socks5_failure(ClientConnection& connection, int detail) {
    switch (detail) {
        case SOCKS_DETAIL_EXCHANGE:
            return route_fail(connection, RouteResult::ProxyRefused, texts::kSocksBrokeOff);
        case SOCKS_DETAIL_NO_METHOD:
            return route_fail(connection, RouteResult::ProxyRefused, texts::kSocksNoMethod);
        case SOCKS_DETAIL_NO_CREDENTIALS:
            return route_fail(connection, RouteResult::ProxyRefused, texts::kSocksNoCredentials);
        case SOCKS_DETAIL_AUTH_FAILED:
            return route_fail(connection, RouteResult::ProxyRefused, texts::kSocksAuthFailed);
        case SOCKS_DETAIL_BAD_REPLY:
            return route_fail(connection, RouteResult::ProxyRefused, texts::kSocksBadReply);
        case 3:  // network unreachable
        case 4:  // host unreachable
        case 5:  // connection refused
            return route_fail(connection, RouteResult::ProxyUnreachable,
                              texts::kSocks5Replies[detail]);
        case 6:  // TTL expired
            return route_fail(connection, RouteResult::ProxyTimeout, texts::kSocks5Replies[detail]);
        case 1:
        case 2:
        case 7:
        case 8:
            return route_fail(connection, RouteResult::ProxyRefused, texts::kSocks5Replies[detail]);
        default:
            return route_fail(connection, RouteResult::ProxyRefused, texts::kSocksUnknown);
    }
}

std::string connect_request_text(const ClientConnection& connection) {
    const HttpHeader& request = *connection.txn.request;
    const std::string target = request.host + ":" + std::to_string(request.port);
    std::string text = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!connection.txn.proxy_authorization.empty())
        text += "Proxy-Authorization: " + connection.txn.proxy_authorization + "\r\n";
    text += "\r\n";
    return text;
}

void log_proxy_failed(const ClientConnection& connection) {
    const char* ip = connection.ip.c_str();
    switch (connection.txn.proxy_type) {
        case ProxyType::Http:
            putlog(LOG_ERRORS | LOG_NETWORK, texts::kProxyServerFailed, ip);
            break;
        case ProxyType::Socks4:
            putlog(LOG_ERRORS | LOG_NETWORK, texts::kSocks4Failed, ip);
            break;
        case ProxyType::Socks5:
            putlog(LOG_ERRORS | LOG_NETWORK, texts::kSocks5Failed, ip);
            break;
        case ProxyType::HttpConnect:
        case ProxyType::Direct:
            putlog(LOG_ERRORS | LOG_NETWORK, texts::kProxyFailed, ip);
            break;
    }
}

bool through_proxy(ProxyType proxy_type) {
    return proxy_type != ProxyType::Direct;
}

}  // namespace

int protocol_error_status(RouteResult result) {
    switch (result) {
        case RouteResult::ProxyRefused:
            return 502;
        case RouteResult::ProxyTimeout:
            return 504;
        default:
            return 503;
    }
}

ConnectFailure route_failure(RouteResult result) {
    switch (result) {
        case RouteResult::Failed:
        case RouteResult::TlsFailed:
            return ConnectFailure::NoConnect;
        case RouteResult::NoDns:
            return ConnectFailure::NoDns;
        case RouteResult::Connected:
        case RouteResult::BadArgs:
        case RouteResult::ProxyRefused:
        case RouteResult::ProxyUnreachable:
        case RouteResult::ProxyTimeout:
            break;
    }
    return ConnectFailure::Other;
}

namespace {

/// Sends the parent a CONNECT for the request's host and port, with credentials in
/// Proxy-Authorization when there are any, and reads its answer's header: none when it gave no
/// HTTP/1 answer.
std::unique_ptr<HttpHeader> connect_exchange(ClientConnection& connection,
                                             std::string credentials) {
    // The client's own Proxy-Authorization was meant for this proxy: only the route's
    // credentials go to the parent.
    connection.txn.proxy_authorization = std::move(credentials);
    const std::string text = connect_request_text(connection);
    connection.txn.proxy_authorization.clear();
    Socket& server = *connection.server;
    if (server.write(text) < 0) return nullptr;
    server.flush();
    std::string block;
    if (server.failed() ||
        header_get(connection, SIDE_SERVER, connection.timeout, block) != HeaderError::None)
        return nullptr;
    auto answer = http_header_parse_response(block);
    if (answer && answer->version == 0) answer.reset();
    return answer;
}

/// Whether the parent's answer leaves its connection open for the next request: its body is
/// framed and the parent did not say it closes.
bool answer_keeps_connection(const HttpHeader& answer) {
    if (!(answer.flags & HEADER_FLAG_LENGTH) && !answer.chunked) return false;
    if (answer.conn_keepalive == 0 || answer.proxy_keepalive == 0) return false;
    return answer.version == 2 || answer.conn_keepalive == 1 || answer.proxy_keepalive == 1;
}

/// Reads out the body of the parent's answer, so that its connection can carry the next
/// CONNECT; false when it did not arrive whole.
bool answer_discard(ClientConnection& connection, std::unique_ptr<HttpHeader>& answer) {
    Transaction& txn = connection.txn;
    std::unique_ptr<HttpHeader> held = std::move(txn.response);
    const uint32_t flags = txn.flags;
    const bool keepalive_client = connection.keepalive_client;
    txn.response = std::move(answer);
    const bool whole = http_transfer_discard(connection, SIDE_SERVER);
    answer = std::move(txn.response);
    txn.response = std::move(held);
    // The tunnel's own fate is decided by the answer that follows, not by this one's body.
    txn.flags = flags;
    connection.keepalive_client = keepalive_client;
    return whole;
}

/// Opens a fresh connection to the parent for the next CONNECT; false when none could be made.
bool parent_reconnect(ClientConnection& connection) {
    NetConnection connected = net_connect(connection.txn.proxy_host, connection.txn.proxy_port,
                                          protocol_source_address(connection), connection.ctimeout);
    if (!connected.fd) return false;
    connection.server = std::make_unique<Socket>(connected.fd.release());
    return true;
}

/// Whether a Proxy-Authenticate value offers the scheme (case-insensitive), first or after a
/// comma (several challenges in one value).
bool scheme_offered(std::string_view challenges, std::string_view scheme) {
    for (size_t at = 0; at < challenges.size();) {
        while (at < challenges.size() && (challenges[at] == ' ' || challenges[at] == ',')) ++at;
        const std::string_view rest = challenges.substr(at);
        if (rest.size() >= scheme.size() &&
            strncasecmp(rest.data(), scheme.data(), scheme.size()) == 0 &&
            (rest.size() == scheme.size() || rest[scheme.size()] == ' ' ||
             rest[scheme.size()] == ','))
            return true;
        const size_t comma = rest.find(',');
        if (comma == std::string_view::npos) break;
        at += comma + 1;
    }
    return false;
}

/// NTLM on one connection: the CONNECT with the negotiate message, then, answering the
/// parent's challenge, the CONNECT with the authenticate message. The parent's last answer.
std::unique_ptr<HttpHeader> ntlm_connect(ClientConnection& connection) {
    const Transaction& txn = connection.txn;
    auto challenge =
        connect_exchange(connection, ntlm_negotiate_header(txn.proxy_user, txn.proxy_domain));
    if (!challenge || challenge->status != 407) return challenge;
    std::optional<std::string> credentials =
        ntlm_authenticate_header(challenge->proxy_authenticate, txn.proxy_user, txn.proxy_password);
    // The handshake lives on its connection: a challenge that closes it cannot be answered.
    if (!credentials || !answer_keeps_connection(*challenge)) {
        putlog(LOG_ADVICE, "%s", parent_login_texts::kNtlmFailed);
        return challenge;
    }
    if (!answer_discard(connection, challenge)) return nullptr;
    return connect_exchange(connection, std::move(*credentials));
}

/// Answers the parent's 407 to CONNECT once with the route's credentials, as other requests
/// answer it: NTLM when the route names an NTLM domain and the parent offers NTLM, else Basic
/// when the parent offers it. The parent's next answer (a second 407 is not answered again),
/// the 407 itself when it is not to be answered, or none when the parent failed on the way.
/// answered tells whether credentials went out.
std::unique_ptr<HttpHeader> connect_login(ClientConnection& connection,
                                          std::unique_ptr<HttpHeader> challenge, bool& answered) {
    const Transaction& txn = connection.txn;
    if (txn.proxy_user.empty() || txn.proxy_password.empty()) return challenge;
    const std::string& offered = challenge->proxy_authenticate;
    const bool ntlm = !txn.proxy_domain.empty() && scheme_offered(offered, "NTLM");
    if (!ntlm && !scheme_offered(offered, "Basic")) return challenge;
    // The login goes on the challenge's connection when it stays open, else on a fresh one.
    if (answer_keeps_connection(*challenge)) {
        if (!answer_discard(connection, challenge)) return nullptr;
    } else if (!parent_reconnect(connection)) {
        return nullptr;
    }
    answered = true;
    if (ntlm) {
        putlog(LOG_ADVICE, parent_login_texts::kGotNtlm, connection.ip.c_str());
        return ntlm_connect(connection);
    }
    return connect_exchange(connection, basic_credentials(txn.proxy_user, txn.proxy_password));
}

}  // namespace

RouteResult proxy_connect(ClientConnection& connection) {
    std::unique_ptr<HttpHeader> answer = connect_exchange(connection, "");
    bool login_sent = false;
    if (answer && answer->status == 407)
        answer = connect_login(connection, std::move(answer), login_sent);
    const int status = answer ? answer->status : -1;
    if (status >= 200 && status < 300) return RouteResult::Connected;
    const HttpHeader& request = *connection.txn.request;
    putlog(LOG_ERRORS | LOG_REQUESTS, texts::kConnectFailed, connection.ip.c_str(),
           request.host.c_str(), static_cast<int>(request.port));
    if (status == 407 && login_sent)
        putlog(LOG_ERRORS | LOG_FORWARD, parent_login_texts::kCredentialsRefused,
               connection.ip.c_str(), connection.txn.proxy_host.c_str(), connection.txn.proxy_port);
    if (status < 0)
        return route_fail(connection, RouteResult::ProxyUnreachable, texts::kParentSilent);
    char reason[96];
    snprintf(reason, sizeof reason, texts::kParentAnswered, status);
    return route_fail(connection, RouteResult::ProxyRefused, reason);
}

/// The route's outcome for a connection that was not made.
RouteResult connect_failure(ConnectError error) {
    switch (error) {
        case ConnectError::BadArgs:
            return RouteResult::BadArgs;
        case ConnectError::NoDns:
            return RouteResult::NoDns;
        default:
            return RouteResult::Failed;
    }
}

namespace {

/// The SOCKS handshake of the connection's route (4 or 5, with its credentials) for host:port
/// on a socket connected to the SOCKS server.
SocksResult socks_handshake(const ClientConnection& connection, Socket& server,
                            const std::string& host, int port, int* detail) {
    if (connection.txn.proxy_type == ProxyType::Socks4)
        return socks4_handshake(server, host, port, options().username, connection.ctimeout,
                                detail);
    return socks5_handshake(server, host, port, connection.txn.proxy_user,
                            connection.txn.proxy_password, connection.ctimeout, detail);
}

}  // namespace

namespace {

const NetworkSection* outgoing = nullptr;

}  // namespace

void protocol_set_network(const NetworkSection* network) {
    outgoing = network;
}

uint32_t protocol_source_address(const ClientConnection& connection) {
    return htonl(outgoing ? outgoing->interface_select(connection) : 0);
}

RouteResult protocol_route_connect(ClientConnection& connection) {
    const HttpHeader& request = *connection.txn.request;
    const ProxyType type = connection.txn.proxy_type;
    const bool proxied = through_proxy(type);
    const std::string& host = proxied ? connection.txn.proxy_host : request.host;
    const int port = proxied ? connection.txn.proxy_port : static_cast<int>(request.port);
    NetConnection connected =
        net_connect(host, port, protocol_source_address(connection), connection.ctimeout);
    if (!connected.fd) {
        if (proxied) log_proxy_failed(connection);
        return connect_failure(connected.error);
    }
    connection.server = std::make_unique<Socket>(connected.fd.release());
    int detail = 0;
    switch (type) {
        case ProxyType::Http:
            // Every request, the tunnel request too, answers the parent's challenge when it
            // comes, in the scheme the parent asks for: credentials go only when asked for.
            connection.txn.proxy_authorization.clear();
            break;
        case ProxyType::Socks4:
        case ProxyType::Socks5: {
            const SocksResult socks = socks_handshake(connection, *connection.server, request.host,
                                                      static_cast<int>(request.port), &detail);
            if (socks != SocksResult::Granted) {
                log_proxy_failed(connection);
                return type == ProxyType::Socks4 ? socks4_failure(connection, socks, detail)
                                                 : socks5_failure(connection, detail);
            }
            break;
        }
        case ProxyType::HttpConnect: {
            RouteResult tunnel = proxy_connect(connection);
            if (tunnel != RouteResult::Connected) {
                log_proxy_failed(connection);
                return tunnel;
            }
            break;
        }
        case ProxyType::Direct:
            break;
    }
    return RouteResult::Connected;
}

std::unique_ptr<Socket> protocol_socks_open(ClientConnection& connection, const std::string& host,
                                            int port) {
    const ProxyType type = connection.txn.proxy_type;
    if (type != ProxyType::Socks4 && type != ProxyType::Socks5) return nullptr;
    NetConnection connected = net_connect(connection.txn.proxy_host, connection.txn.proxy_port,
                                          protocol_source_address(connection), connection.ctimeout);
    if (!connected.fd) {
        log_proxy_failed(connection);
        return nullptr;
    }
    auto socket = std::make_unique<Socket>(connected.fd.release());
    if (socks_handshake(connection, *socket, host, port, nullptr) != SocksResult::Granted) {
        log_proxy_failed(connection);
        return nullptr;
    }
    return socket;
}
