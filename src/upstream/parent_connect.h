// Connecting by the request's route: directly, through an HTTP parent, a SOCKS 4 or 5
// server, or a CONNECT tunnel through an HTTP parent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "templates/template.h"

class NetworkSection;
class Socket;
struct ClientConnection;

/// How reaching the server by the request's route ended.
enum class RouteResult {
    Connected,         ///< the server socket is open (connection.server)
    BadArgs,           ///< no host or no port to connect to
    Failed,            ///< the server (or the parent) could not be connected to
    NoDns,             ///< the host does not resolve
    TlsFailed,         ///< TLS towards the server could not be set up
    ProxyRefused,      ///< a parent or SOCKS server refused or failed: answered 502
    ProxyUnreachable,  ///< it could not reach the server: answered 503
    ProxyTimeout,      ///< it gave up waiting for the server: answered 504
};
/// The HTTP status a failed route is answered with.
int protocol_error_status(RouteResult result);
/// What the error page says of a failed route (connect_failure_template).
ConnectFailure route_failure(RouteResult result);
/// Connects to the server by the connection's route (direct, HTTP parent, SOCKS 4 or 5, or a
/// CONNECT tunnel through an HTTP parent) and makes the result the server socket. A parent or
/// SOCKS server that did not reach the server leaves its reason in the REASON variable.
RouteResult protocol_route_connect(ClientConnection& connection);
/// The section that chooses the address outgoing connections leave from; set once by the root
/// at start-up.
void protocol_set_network(const NetworkSection* network);
/// The address outgoing connections of the request leave from, as the network settings choose
/// it (network order; 0: any).
uint32_t protocol_source_address(const ClientConnection& connection);
/// Asks the parent proxy on the server socket for a tunnel to the request's host and port:
/// Connected when it answered 2xx (the socket then carries the tunnel).
RouteResult proxy_connect(ClientConnection& connection);
/// Opens a further connection to host:port through the connection's SOCKS server (an FTP data
/// connection beside its control connection). None, logged, when the route is not a SOCKS
/// server or the connection could not be made.
std::unique_ptr<Socket> protocol_socks_open(ClientConnection& connection, const std::string& host,
                                            int port);
