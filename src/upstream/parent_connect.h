// Connecting by the request's route: directly, through an HTTP parent, a SOCKS 4 or 5
// server, or a CONNECT tunnel through an HTTP parent.
#pragma once

struct ClientConnection;

/// protocol_start results beyond NET_CONNECT_*: a parent proxy or SOCKS server was reached but
/// did not reach the server (the REASON variable says why).
enum : int {
    PROTOCOL_PROXY_REFUSED = -20,      ///< it refused or failed: answered 502
    PROTOCOL_PROXY_UNREACHABLE = -21,  ///< the server could not be reached: answered 503
    PROTOCOL_PROXY_TIMEOUT = -22,      ///< it gave up waiting for the server: answered 504
};
/// The HTTP status a failed protocol_start is answered with.
int protocol_error_status(int error);
/// Connects to the server by the connection's route (direct, HTTP parent, SOCKS 4 or 5, or a
/// CONNECT tunnel through an HTTP parent) and makes the result the server socket. Returns the
/// descriptor, a NET_CONNECT_* code or a PROTOCOL_PROXY_* code.
int protocol_route_connect(ClientConnection& connection);
/// Asks the parent proxy on the server socket for a tunnel to the request's host and port:
/// 1 when it answered 2xx (the socket then carries the tunnel), else a PROTOCOL_PROXY_* code.
int proxy_connect(ClientConnection& connection);
