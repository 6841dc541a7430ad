// Answers the proxy composes itself.
#include "http/answer.h"

#include "http/connection.h"
#include "http/header.h"
#include "net/socket.h"

namespace {

std::unique_ptr<HttpHeader> answer_header(ClientConnection& connection, int status,
                                          uint64_t length) {
    auto response = header_new();
    response->type = HEADER_RESPONSE;
    // The header describes a complete answer of known length, so the client can tell where the
    // body ends.
    response->version = 2;
    response->status = status;
    response->content_length = length;
    // The length is marked as given, so even a zero length, as in a redirect, counts as declared.
    response->flags |= HEADER_FLAG_LENGTH;
    // A request body that was never read would be taken as the next request, so the connection
    // must close after the answer.
    if (connection.txn.request && (connection.txn.request->flags & HEADER_FLAG_HAS_BODY))
        connection.keepalive_client = false;
    connection.txn.logentry.status = status;
    return response;
}

}  // namespace

void answer_page(ClientConnection& connection, int status, std::string_view content_type,
                 std::string_view body, std::string_view cache_control) {
    auto response = answer_header(connection, status, body.size());
    response->content_type = content_type;
    response->cache_control = cache_control;
    connection.txn.logentry.size = body.size();
    connection.txn.logentry.mime = std::string(content_type);
    // When the header cannot be sent, the body is not attempted.
    if (header_send(*response, connection, SIDE_CLIENT, HEADER_TO_CLIENT) < 0) return;
    // HEAD gets the full Content-Length but no body.
    if (!(connection.txn.flags & CONN_HEAD)) connection.client->write(body);
}

void answer_redirect(ClientConnection& connection, int status, std::string_view location) {
    auto response = answer_header(connection, status, 0);
    response->location = location;
    header_send(*response, connection, SIDE_CLIENT, HEADER_TO_CLIENT);
}
