// The parent-proxy check of the proxytest URL command.
#include "proxy/parent_check.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "http/connection.h"
#include "http/header.h"
#include "logging/log.h"
#include "net/network.h"
#include "net/socket.h"
#include "proxy/parent_check_texts.h"
#include "runtime/compat.h"

namespace texts = parent_check_texts;

namespace {

using Clock = std::chrono::steady_clock;

/// Largest request header taken back from the parent.
constexpr size_t kMaxHeader = 64 * 1024;

// An address as numeric text, with its port in host byte order, as endpoint_of builds it.
struct Endpoint {
    std::string address;
    int port = 0;
};

// Empty when net_address_text cannot render the address. Any family other than AF_INET is read as
// IPv6; listen_beside gives up on other families, and peers are accepted on its socket.
std::optional<Endpoint> endpoint_of(const sockaddr_storage& sa) {
    std::string address = net_address_text(reinterpret_cast<const sockaddr*>(&sa));
    if (address.empty()) return std::nullopt;
    const in_port_t port = sa.ss_family == AF_INET
                               ? reinterpret_cast<const sockaddr_in&>(sa).sin_port
                               : reinterpret_cast<const sockaddr_in6&>(sa).sin6_port;
    return Endpoint{std::move(address), ntohs(port)};
}

/// A listening socket on the server connection's local address, any port.
UniqueFd listen_beside(int server_fd, Endpoint& bound) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // The local address of the connection to the parent, with its port set to zero, so that bind
    // picks a free port on the address the parent sees this proxy connect from.
    if (getsockname(server_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return {};
    if (local.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in&>(local).sin_port = 0;
    else if (local.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(local).sin6_port = 0;
    else
        return {};
    UniqueFd fd(socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The backlog is 1 because a single connection back is expected. The second getsockname reads
    // the port the kernel chose.
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        listen(fd.get(), 1) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return {};
    auto endpoint = endpoint_of(local);
    if (!endpoint) return {};
    bound = *endpoint;
    return fd;
}

/// Milliseconds left until the deadline, never negative.
int left_ms(Clock::time_point deadline) {
    // Clamped at zero because a negative poll time-out waits without end. A deadline passed by 250
    // ms gives -250, and that becomes 0.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

bool wait_readable(int fd, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // After EINTR the time left is worked out again from the deadline, so interruptions do not
        // stretch the wait.
        int rc = poll(&p, 1, left_ms(deadline));
        if (rc < 0 && errno == EINTR) continue;
        return rc > 0;
    }
}

/// The request header the parent sends on the accepted socket; empty on time-out or a bad one.
std::string read_request(int fd, Clock::time_point deadline) {
    HeaderReader reader(0);
    char buffer[4096];
    // Ends once the block holds kMaxHeader bytes or more. A header still incomplete then is not
    // Complete, so the result is empty.
    while (reader.state() == HeaderReader::State::More && reader.block().size() < kMaxHeader) {
        if (!wait_readable(fd, deadline)) return {};
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the parent closed before the header was complete; both zero and an error give
        // an empty result.
        if (n <= 0) return {};
        reader.feed(std::string_view(buffer, static_cast<size_t>(n)));
    }
    return reader.state() == HeaderReader::State::Complete ? reader.take_block() : std::string();
}

/// The client's request addressed to the listening socket, without a body.
std::unique_ptr<HttpHeader> request_to(const HttpHeader& request, const Endpoint& to) {
    // A copy, so the client's own request header stays unchanged.
    auto copy = http_header_dup(request);
    copy->method = "GET";
    copy->protocol = "http";
    // An IPv6 literal goes in brackets: "::1" becomes "[::1]".
    copy->host = to.address.find(':') == std::string::npos ? to.address : "[" + to.address + "]";
    copy->port = static_cast<unsigned>(to.port);
    copy->path = "/";
    // Clearing the length, body, range and conditional fields turns the test into a plain GET
    // without a body.
    copy->flags &= ~(HEADER_FLAG_LENGTH | HEADER_FLAG_HAS_BODY | HEADER_FLAG_NO_PORT);
    copy->content_length = 0;
    copy->chunked = 0;
    copy->range.clear();
    copy->if_modified_since.clear();
    header_complete(*copy);
    return copy;
}

}  // namespace

ParentCheckResult parent_check(ClientConnection& connection) {
    ParentCheckResult result;
    // Without an HTTP parent, a server connection and a request, the result stays NotForwarding.
    if (connection.txn.proxy_type != ProxyType::Http || !connection.server ||
        !connection.txn.request)
        return result;
    // Preset to the parent, so every failure below reports it, with the outcome NoConnectBack.
    result.peer = connection.txn.proxy_host;
    result.peer_port = connection.txn.proxy_port;
    result.outcome = ParentCheckOutcome::NoConnectBack;
    // The parent's answer to the test request is never read: the connection cannot be reused.
    connection.keepalive_server = false;

    Endpoint bound;
    UniqueFd listener = listen_beside(connection.server->fd(), bound);
    if (!listener) {
        putlog(LOG_ERRORS | LOG_NETWORK, texts::kListenFailed, connection.ip.c_str(),
               strerror(errno));
        return result;
    }
    auto request = request_to(*connection.txn.request, bound);
    // A failed send returns NoConnectBack without a log line.
    if (header_send(*request, connection, SIDE_SERVER, HEADER_TO_PARENT) < 0) return result;

    // The wait for the parent to connect back uses the connect time-out; reading its header uses
    // the transfer time-out.
    const auto connect_deadline = Clock::now() + std::chrono::seconds(connection.ctimeout);
    if (!wait_readable(listener.get(), connect_deadline)) {
        putlog(LOG_WARNINGS | LOG_NETWORK, texts::kNoConnectBack, connection.ip.c_str(),
               result.peer.c_str(), result.peer_port);
        return result;
    }
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    UniqueFd back(
        accept4(listener.get(), reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC));
    if (!back) return result;
    result.headers =
        read_request(back.get(), Clock::now() + std::chrono::seconds(connection.timeout));
    if (result.headers.empty()) return result;
    // Replaced by whoever connected back; the parent stays when that address cannot be rendered.
    if (auto peer = endpoint_of(from)) {
        result.peer = peer->address;
        result.peer_port = peer->port;
    }
    result.outcome = ParentCheckOutcome::Received;
    // The result of the send is ignored because the outcome is already Received. MSG_NOSIGNAL
    // keeps a parent that has closed from raising SIGPIPE. UniqueFd closes both sockets on return.
    [[maybe_unused]] ssize_t n =
        send(back.get(), texts::kReply, strlen(texts::kReply), MSG_NOSIGNAL);
    return result;
}
