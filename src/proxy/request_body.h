// Request bodies held whole before they go out: for the request-body modifiers, and for a parent
// proxy that may ask for a login, to which the body must be sent again. Other bodies pass to the
// server as they arrive.
#pragma once

#include <cstdint>
#include <string_view>

struct ClientConnection;

/// Answers the "uploadlimit" page (413) for a body over limit and records the refusal;
/// limit_type names which limit it was.
void request_body_refuse(ClientConnection& connection, uint64_t limit, std::string_view limit_type);

/// Holds the body when a request-body modifier asks for it (RequestModify with no buffer says
/// Stop) and it fits the upload buffer. False when the client was answered.
bool request_body_hold_for_modifiers(ClientConnection& connection);
/// Holds the body of a request about to go to an HTTP parent proxy with configured credentials,
/// which may answer 407 and must then get the body again. A body larger than the upload buffer
/// still streams. False when the client was answered.
bool request_body_hold_for_login(ClientConnection& connection);
/// Whether the request body is held in `txn.body`, to be sent (again) from there.
bool request_body_held(const ClientConnection& connection);
/// Whether the request body went to the server as it arrived, so it cannot be sent again.
bool request_body_streamed(const ClientConnection& connection);
/// Sends the held body to the server; false (logged) when it could not be written.
bool request_body_send_held(ClientConnection& connection);
/// Answers a parent's 407 to a request whose body went out as it arrived: the body is gone, the
/// client gets the upload-limit page (413) at once.
void request_body_login_refused(ClientConnection& connection);
