// Filling the access-log record of a request from its connection: the request, the response,
// a tunnel, a refusal or the proxy's own answer.
#pragma once

#include <string_view>

struct ClientConnection;

/// Starts the record of a request on connection: Reset(), then the client address, the local
/// address and port and the client id from the connection.
void access_log_begin(ClientConnection& connection);
/// Copies the parsed request's method, URL, User-Agent and Referer ("-" for absent ones) into
/// the record. An X-Forwarded-For address replaces the client address only when the peer is a
/// trusted downstream proxy (general settings) and the last address of the list parses.
void access_log_request(ClientConnection& connection);
/// Completes the record of a relayed response where nothing recorded it earlier: the status,
/// type and body bytes from the response, cache code TCP_MISS, and the peer (the request's
/// host, or the parent proxy).
void access_log_response(ClientConnection& connection);
/// Fills the record of a CONNECT tunnel that was established: 200 and the bytes relayed.
void access_log_tunnel(ClientConnection& connection);
/// Fills the record of a request the proxy refused: the status, "TCP_DENIED", and the filter
/// and reason that refused it.
void access_log_refusal(ClientConnection& connection, int status, std::string_view filter,
                        std::string_view reason);
/// Fills the record of an answer made by the proxy itself: peer code DIRECT, peer "filtrella".
void access_log_own_answer(ClientConnection& connection, int status, int cache_code);
/// Writes the request's records to both logs (each only when configured and status is set),
/// with the connection's applied profiles.
void access_log_write(ClientConnection& connection);
