// The listening sockets and the accept loop's wait: the table of listeners (reopened from the
// configured addresses on reload), the back-off when descriptors run out, and the caps on
// client connections in total and per client address.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/compat.h"

/// Slots of the listening table.
inline constexpr int NET_LISTEN_SLOTS = 20;

/// Clears the listening table and prepares the accept loop's wake-up pipe and spare
/// descriptor. Called once at start-up before any listen (tests call it again).
void net_init();
/// Listens on port at address (empty: every local address); the slot index, or -1.
int net_listen(int port, const std::string& address);
/// Closes every listening socket.
void net_listen_closeall();
/// Number of slots listening (for tests and the status page).
int net_listen_count();
/// Whether a listener has this port.
bool net_listen_has_port(int port);
/// Whether a connection to address:port (an IPv4 or IPv6 address as text, as the DNS cache
/// gives it) would reach one of this process's own listeners: one bound to that address, or a
/// wildcard one and an address of this host (loopback, the unspecified address, or an address
/// of a local interface).
bool net_listen_reaches(std::string_view address, int port);

/// One address to listen on.
struct ListenAddress {
    int port = 0;
    /// dotted IPv4 or IPv6 (brackets allowed); empty or unparsable: every local IPv4 address;
    /// "::" every local address of both families where the system allows dual stack
    std::string address;
};
/// Makes the table listen on exactly `wanted`: sockets whose address and port are wanted stay
/// open (so connection attempts to them are never refused), the others close, new ones open.
/// When none of `wanted` could be listened on, the table stays as it was, so the process never
/// ends up listening on nothing. Returns the number of slots listening.
int net_listen_reload(const std::vector<ListenAddress>& wanted);

/// The caps on client connections; 0 asks for the value derived from the descriptor limit.
struct ConnectionLimits {
    int64_t total = 0;
    int64_t per_address = 0;
};
/// Sets the caps (values of 0 derived from the descriptor limit) and logs what applies.
void net_limits_set(const ConnectionLimits& wanted);
/// The caps in force.
ConnectionLimits net_limits();
/// Client connections open now: in total and from one address (its text).
int64_t net_connections();
/// The most client connections open at once since the last call.
int64_t net_connections_peak();
int64_t net_connections_from(const std::string& address);

/// A client connection's place under the caps; destroying it gives the place back (and wakes
/// an accept loop that waits for descriptors to free).
class ConnectionTicket {
public:
    ConnectionTicket() = default;
    ~ConnectionTicket();
    ConnectionTicket(ConnectionTicket&& other) noexcept;
    ConnectionTicket& operator=(ConnectionTicket&& other) noexcept;
    ConnectionTicket(const ConnectionTicket&) = delete;
    ConnectionTicket& operator=(const ConnectionTicket&) = delete;

    /// Takes a place for a client at address; an empty ticket when a cap is reached.
    static ConnectionTicket admit(const std::string& address);
    bool held() const { return held_; }
    void release();

private:
    std::string address_;
    bool held_ = false;
};

/// One accepted client, before the request engine wraps it in a connection record.
struct AcceptedClient {
    UniqueFd fd;
    std::string ip;         ///< the peer's address
    std::string interface;  ///< the local address it connected to
    int port = 0;           ///< the listening port
    ConnectionTicket ticket;
};
/// Waits up to timeout seconds (-1: no limit) and accepts one client. A client past a cap is
/// closed at once. When descriptors run out the listeners rest until a connection ends (or a
/// growing pause passes), and each rest closes one waiting client with a spare descriptor.
std::optional<AcceptedClient> net_accept_client(int timeout);
/// Interrupts the accept loop's wait.
void net_accept_wakeup();
