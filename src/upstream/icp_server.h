// The ICP server: answers configured peers' queries from this proxy's cache, on a thread of its
// own.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <string>

#include "upstream/icp.h"

/// What the server needs from the rest of the proxy, installed by the composition root: the
/// port and address to listen on (read once, when the thread starts), the cache look-up, and
/// which senders are peers.
struct IcpServerLink {
    std::function<int()> port;
    std::function<std::string()> address;
    IcpExists exists;
    std::function<bool(const sockaddr_in&)> peer_known;
};
void icp_server_set(IcpServerLink link);

/// Reads one datagram from fd and answers it when it is a configured peer's query. False when
/// nothing could be read.
bool icp_serve_one(int fd, const IcpServerLink& link);
/// The server thread: listens on the configured port (0: the thread ends) and answers for ever.
void icp_thread(void*);
