// The statistics pages of the proxy's own host: "/stats" (the process's figures), "/userstats"
// (a client's own figures within its access entry) and "/metrics" (for monitoring systems), and
// the counting every request does for them.
#pragma once

#include <string_view>

struct ClientConnection;

/// Answers a statistics page when `path` names one; false when it does not.
bool interface_stats_send(ClientConnection& connection, std::string_view path);
/// Counts a finished request: its kind, host, MIME type, client address and user.
void request_statistics(ClientConnection& connection);
