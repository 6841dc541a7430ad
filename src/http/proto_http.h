// HTTP protocol handler: talks HTTP to the server and the client once a request is admitted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct CONNECTION_T;
class Filebuf;

/// Opens the server connection for the request, or keeps the one already open to the same
/// host and port when it is neither readable nor closed. Returns its descriptor, or a negative
/// network error (NET_CONNECT_*, -2 for a failed TLS set-up).
int protocol_start(CONNECTION_T& connection);
/// Closes the server socket and connects afresh (never reusing one).
int protocol_reconnect(CONNECTION_T& connection);
/// Serves an HTTP request end to end; 1 when done, -1 when no usable response was obtained
/// (the client has been answered).
int protocol_http(CONNECTION_T& connection);
/// Serves a CONNECT request on a connected server socket by relaying both ways; returns 0.
int protocol_connect(CONNECTION_T& connection);
/// After a request: keeps the server connection for the next request on this connection when
/// it may be reused, else closes it.
void protocol_server_release(CONNECTION_T& connection);
/// True when a kept server connection shows neither input nor a hang-up.
bool protocol_server_usable(const CONNECTION_T& connection);

/// Decides keep-alive towards the client from the request (and a failed transfer).
void keepalive_check_client(CONNECTION_T& connection);
/// Decides keep-alive towards the server from the response.
void keepalive_check_server(CONNECTION_T& connection);
/// 0 for the statuses after which a server connection is never reused, else 1.
int resp_code_check(int status);
/// True when the client takes gzip or deflate content.
bool accepts_encoded_content(const CONNECTION_T& connection);
/// True when the response body must be held in memory before it is passed on.
bool buffer_check(CONNECTION_T& connection);
/// The largest body held in memory for this connection.
uint64_t protocol_buffer_limit(const CONNECTION_T& connection);

/// Reads one chunk-size line from the side's socket: the size, or -1 for a line that is not a
/// chunk size, too long, or not there in time.
int64_t next_chunksize(CONNECTION_T& connection, int side);
/// Copies the body of the side's message (the request for side 0, the response for side 1) to
/// the other side with the message's framing. The bytes of body copied, or -1 when the body
/// did not arrive whole (CONN_TRANSFER_FAILED is then set).
int64_t http_transfer(CONNECTION_T& connection, int side);
/// Reads and drops the body of the side's message; false when it did not arrive whole.
bool http_transfer_discard(CONNECTION_T& connection, int side);
/// Waits for the server's answer to a request sent with "Expect: 100-continue": 1 when a
/// 100 (Continue) came, 0 when nothing came in time (the body is sent anyway), -1 when a
/// final response came instead (left in `block`, the body is not sent), -2 when the server
/// closed.
int handle_expect_and_continue(CONNECTION_T& connection, std::string& block);
