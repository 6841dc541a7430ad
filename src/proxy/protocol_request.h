// Request pipeline: what happens to each request on a client connection, step by step.
#pragma once

struct ClientConnection;

/// Serves one request: reads and checks it, reaches the server and hands it to its handler.
/// Every refusal is answered here or by the module that refuses.
void handle_request(ClientConnection& connection);
/// What becomes of a connection after a request.
enum class RequestEnd {
    next,    ///< the next request has arrived (pipelined, or within the quick wait): read it now
    close,   ///< the connection is to be closed
    parked,  ///< idle, with nothing buffered: to be parked in the client pool
};
/// The request loop's clean-up after a request. For `parked`, waited is the part of the
/// keep-alive time-out already spent waiting, in seconds.
RequestEnd request_finish(ClientConnection& connection, int& waited);
/// True when the request is addressed to the web interface host; an origin-form request whose
/// Host names it is turned into proxy form.
bool isthis_interface_request(ClientConnection& connection);
/// Serves a request addressed to the web interface host. The composition root installs the
/// interface; without one the statistics pages and a placeholder answer.
using InterfaceHandler = void (*)(ClientConnection& connection);
void protocol_set_interface_handler(InterfaceHandler handler);
/// Authentication (stage 7) and request modification (stage 1): false when a prepared response
/// was sent and the request ends.
bool process_request(ClientConnection& connection);
