// Accepting: wraps an accepted client in the connection record the request engine serves.
#include "http/protocol.h"
#include "net/network.h"
#include "net/socket.h"

CONNECTION_T* net_accept(int timeout) {
    std::optional<AcceptedClient> accepted = net_accept_client(timeout);
    if (!accepted) return nullptr;
    auto connection = connection_new(std::make_unique<Socket>(accepted->fd.release()));
    connection->ip = std::move(accepted->ip);
    connection->interface = std::move(accepted->interface);
    connection->port = accepted->port;
    return connection.release();
}
