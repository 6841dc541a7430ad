// The worker operations: how the thread table's workers serve client connections, and the
// accept step that turns an accepted socket into a connection record.
#pragma once

#include <memory>

struct ClientConnection;

/// Installs the request engine's operations in the thread table.
void worker_install();
/// Waits up to timeout seconds (-1: no limit) for one client and wraps it in a new connection
/// record (client socket, addresses, local port); none when nobody came.
std::unique_ptr<ClientConnection> proxy_accept(int timeout);
/// Closes a connection the engine is done with: logs the farewell and releases the record.
void worker_close(std::unique_ptr<ClientConnection> connection);
