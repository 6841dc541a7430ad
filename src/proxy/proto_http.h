// HTTP protocol handler: talks HTTP to the server and the client once a request is admitted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "upstream/parent_connect.h"

struct ClientConnection;
class Filebuf;

/// Opens the server connection for the request, or keeps the one already open to the same
/// host and port when it is neither readable nor closed.
RouteResult protocol_start(ClientConnection& connection);
/// Closes the server socket and connects afresh (never reusing one).
RouteResult protocol_reconnect(ClientConnection& connection);
/// Serves an HTTP request end to end; 1 when done, -1 when no usable response was obtained
/// (the client has been answered).
int protocol_http(ClientConnection& connection);
/// Delivers the answer the transaction holds (a stored copy the cache left in txn.stored, with
/// its header as the response) through every per-client step, as a server's answer is; 1.
int protocol_deliver(ClientConnection& connection);
/// Serves a CONNECT request on a connected server socket by relaying both ways; returns 0.
int protocol_connect(ClientConnection& connection);
/// After a request: keeps the server connection for the next request on this connection when
/// it may be reused, else closes it.
void protocol_server_release(ClientConnection& connection);
/// True when a kept server connection shows neither input nor a hang-up.
bool protocol_server_usable(const ClientConnection& connection);

/// Decides keep-alive towards the client from the request (and a failed transfer).
void keepalive_check_client(ClientConnection& connection);
/// Decides keep-alive towards the server from the response.
void keepalive_check_server(ClientConnection& connection);
/// 0 for the statuses after which a server connection is never reused, else 1.
int resp_code_check(int status);
/// True when the client takes gzip or deflate content.
bool accepts_encoded_content(const ClientConnection& connection);
/// True when the response body must be held in memory before it is passed on.
bool buffer_check(ClientConnection& connection);
/// Sends a body held whole as a buffered answer: through the body filters and pages, coded for
/// the client, with its length. Returns 1.
int send_held_body(ClientConnection& connection, Filebuf& body);
/// The largest body held in memory for this connection.
uint64_t protocol_buffer_limit(const ClientConnection& connection);
