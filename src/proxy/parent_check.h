// The parent-proxy check of the proxytest URL command: the request goes through the parent to a
// socket of this proxy, so the page can show what the parent passes on (Via, X-Forwarded-For, and
// what it drops).
#pragma once

#include <string>

struct ClientConnection;

enum class ParentCheckOutcome {
    NotForwarding,  ///< the request does not go through an HTTP parent
    Received,       ///< the parent connected back and sent its request
    NoConnectBack,  ///< it did not, within the connect time-out
};

struct ParentCheckResult {
    ParentCheckOutcome outcome = ParentCheckOutcome::NotForwarding;
    std::string peer;  ///< who connected back; the parent when nobody did
    int peer_port = 0;
    std::string headers;  ///< the request header the parent sent, as received
};

/// Listens on the local address of the server connection, sends the request through the parent
/// addressed to that socket with path "/", and reads the request the parent forwards (within
/// the connect and transfer time-outs). The server connection is not reused afterwards.
ParentCheckResult parent_check(ClientConnection& connection);
