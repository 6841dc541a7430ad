// Reaching the server by the route the forwarding rules chose: directly, through an HTTP parent
// proxy, through a tunnel the parent opens with CONNECT, or through a SOCKS 4 or 5 server.
#include <arpa/inet.h>
#include <memory>
#include <string>

#include "config/network.h"
#include "http/connection.h"
#include "http/header.h"
#include "logging/log.h"
#include "net/network.h"
#include "net/socket.h"
#include "runtime/misc.h"
#include "runtime/options.h"
#include "upstream/parent_connect.h"
#include "upstream/parent_connect_texts.h"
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

/// The parent's own Basic credentials; the client's Proxy-Authorization was meant for us.
void proxy_credentials_set(ClientConnection& connection) {
    connection.txn.proxy_authorization.clear();
    if (!connection.txn.proxy_user.empty())
        connection.txn.proxy_authorization =
            basic_credentials(connection.txn.proxy_user, connection.txn.proxy_password);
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
        case PROXY_HTTP:
            putlog(LOG_ERRORS | LOG_NETWORK, texts::kProxyServerFailed, ip);
            break;
        case PROXY_SOCKS4:
            putlog(LOG_ERRORS | LOG_NETWORK, texts::kSocks4Failed, ip);
            break;
        case PROXY_SOCKS5:
            putlog(LOG_ERRORS | LOG_NETWORK, texts::kSocks5Failed, ip);
            break;
        default:
            putlog(LOG_ERRORS | LOG_NETWORK, texts::kProxyFailed, ip);
            break;
    }
}

bool through_proxy(int proxy_type) {
    return proxy_type >= PROXY_HTTP && proxy_type <= PROXY_HTTP_CONNECT;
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

int route_error_code(RouteResult result) {
    switch (result) {
        case RouteResult::Connected:
            return 0;
        case RouteResult::BadArgs:
            return -1;
        case RouteResult::Failed:
        case RouteResult::TlsFailed:
            return -2;
        case RouteResult::NoDns:
            return -3;
        case RouteResult::ProxyRefused:
            return -20;
        case RouteResult::ProxyUnreachable:
            return -21;
        case RouteResult::ProxyTimeout:
            return -22;
    }
    return -2;
}

RouteResult proxy_connect(ClientConnection& connection) {
    Socket& server = *connection.server;
    std::string block;
    int status = -1;
    if (server.write(connect_request_text(connection)) >= 0) {
        server.flush();
        if (!server.failed() &&
            header_get(connection, SIDE_SERVER, connection.timeout, block) == 1) {
            auto answer = http_header_parse_response(block);
            if (answer && answer->version != 0) status = answer->status;
        }
    }
    if (status >= 200 && status < 300) return RouteResult::Connected;
    const HttpHeader& request = *connection.txn.request;
    putlog(LOG_ERRORS | LOG_REQUESTS, texts::kConnectFailed, connection.ip.c_str(),
           request.host.c_str(), static_cast<int>(request.port));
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
    if (connection.txn.proxy_type == PROXY_SOCKS4)
        return socks4_handshake(server, host, port, options().username, connection.ctimeout,
                                detail);
    return socks5_handshake(server, host, port, connection.txn.proxy_user,
                            connection.txn.proxy_password, connection.ctimeout, detail);
}

}  // namespace

uint32_t protocol_source_address(const ClientConnection& connection) {
    return htonl(network_section ? network_section->interface_select(connection) : 0);
}

RouteResult protocol_route_connect(ClientConnection& connection) {
    const HttpHeader& request = *connection.txn.request;
    const int type = connection.txn.proxy_type;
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
        case PROXY_HTTP:
            // A request answers the parent's challenge when it comes, in the scheme the parent
            // asks for; only the tunnel request, which answers no challenge, carries Basic ahead.
            connection.txn.proxy_authorization.clear();
            if (request.type == HEADER_CONNECT) proxy_credentials_set(connection);
            break;
        case PROXY_SOCKS4:
        case PROXY_SOCKS5: {
            const SocksResult socks = socks_handshake(connection, *connection.server, request.host,
                                                      static_cast<int>(request.port), &detail);
            if (socks != SocksResult::Granted) {
                log_proxy_failed(connection);
                return type == PROXY_SOCKS4 ? socks4_failure(connection, socks, detail)
                                            : socks5_failure(connection, detail);
            }
            break;
        }
        case PROXY_HTTP_CONNECT: {
            proxy_credentials_set(connection);
            RouteResult tunnel = proxy_connect(connection);
            if (tunnel != RouteResult::Connected) {
                log_proxy_failed(connection);
                return tunnel;
            }
            break;
        }
        default:
            break;
    }
    return RouteResult::Connected;
}

std::unique_ptr<Socket> protocol_socks_open(ClientConnection& connection, const std::string& host,
                                            int port) {
    const int type = connection.txn.proxy_type;
    if (type != PROXY_SOCKS4 && type != PROXY_SOCKS5) return nullptr;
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
