// The parent-proxy test: the request is sent through the parent to a socket of this proxy, so
// the page can show what the parent passes on (its Via, X-Forwarded-For, and what it drops).
#pragma once

#include <string>

struct ClientConnection;

enum class ProxyTestOutcome {
    NotForwarding,  ///< the request does not go through an HTTP parent
    Received,       ///< the parent connected back and sent its request
    NoConnectBack,  ///< it did not, within the connect time-out
};

struct ProxyTestResult {
    ProxyTestOutcome outcome = ProxyTestOutcome::NotForwarding;
    std::string peer;  ///< who connected back; the parent when nobody did
    int peer_port = 0;
    std::string headers;  ///< the request header the parent sent, as received
};

/// Listens on the local address of the server connection, sends the request through the parent
/// addressed to that socket with path "/", and reads the request the parent forwards (within
/// the connect and transfer time-outs). The server connection is not reused afterwards.
ProxyTestResult proxy_test(ClientConnection& connection);
