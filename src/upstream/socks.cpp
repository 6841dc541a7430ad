// The SOCKS 4 and 5 CONNECT handshakes on a connected server socket.
#include "upstream/socks.h"

#include <arpa/inet.h>

#include <optional>
#include <string>

#include "net/network.h"
#include "net/socket.h"

namespace {

SocksResult socks_fail(int* detail, int seen, SocksResult result = SocksResult::Failed) {
    if (detail) *detail = seen;
    return result;
}

}  // namespace

SocksResult socks4_handshake(Socket& server, std::string_view host, int port,
                             std::string_view userid, int timeout, int* detail) {
    std::optional<in_addr> address = net_dns(host);
    if (!address) return socks_fail(detail, SOCKS_DETAIL_EXCHANGE, SocksResult::NoDns);
    std::string request;
    request += '\x04';
    request += '\x01';
    request += static_cast<char>((port >> 8) & 0xff);
    request += static_cast<char>(port & 0xff);
    request.append(reinterpret_cast<const char*>(&address->s_addr), 4);
    request.append(userid.substr(0, 255));
    request += '\0';
    if (server.write(request) < 0) return socks_fail(detail, SOCKS_DETAIL_EXCHANGE);
    server.flush();
    char reply[8];
    if (!net_read_exact(server, reply, sizeof reply, timeout))
        return socks_fail(detail, SOCKS_DETAIL_EXCHANGE);
    // A SOCKS 4 reply is version 0: anything else is not a SOCKS 4 server talking.
    if (reply[0] != 0) return socks_fail(detail, SOCKS_DETAIL_BAD_REPLY);
    const int code = static_cast<unsigned char>(reply[1]);
    switch (code) {
        case 90:
            return SocksResult::Granted;
        case 91:
            return socks_fail(detail, code);
        case 92:
        case 93:
            return socks_fail(detail, code, SocksResult::Ident);
        default:
            return socks_fail(detail, code, SocksResult::Unknown);
    }
}

namespace {

bool socks_send(Socket& server, std::string_view bytes) {
    if (server.write(bytes) < 0) return false;
    server.flush();
    return !server.failed();
}

/// RFC 1929 user name and password sub-negotiation; 1, or a SOCKS_DETAIL_* code.
int socks5_authenticate(Socket& server, std::string_view user, std::string_view password,
                        int timeout) {
    if (user.empty() || user.size() > 255 || password.size() > 255)
        return SOCKS_DETAIL_NO_CREDENTIALS;
    std::string auth;
    auth += '\x01';
    auth += static_cast<char>(user.size());
    auth.append(user);
    auth += static_cast<char>(password.size());
    auth.append(password);
    char reply[2];
    if (!socks_send(server, auth) || !net_read_exact(server, reply, 2, timeout))
        return SOCKS_DETAIL_EXCHANGE;
    if (reply[0] != 1) return SOCKS_DETAIL_BAD_REPLY;  // the sub-negotiation's own version
    return reply[1] == 0 ? 1 : SOCKS_DETAIL_AUTH_FAILED;
}

/// Length of the bound address and port after a CONNECT reply of the address type; reads the
/// length byte of a domain name. 0 when the exchange failed, -1 for an address type that has
/// no known length: the bytes that follow could not be told from the server's answer.
int socks5_bound_length(Socket& server, char address_type, int timeout) {
    switch (address_type) {
        case 1:  // IPv4 address and port
            return 4 + 2;
        case 3: {  // domain name with its length byte, and port
            char length;
            if (!net_read_exact(server, &length, 1, timeout)) return 0;
            return static_cast<unsigned char>(length) + 2;
        }
        case 4:  // IPv6 address and port
            return 16 + 2;
        default:
            return -1;
    }
}

}  // namespace

SocksResult socks5_handshake(Socket& server, std::string_view host, int port, std::string_view user,
                             std::string_view password, int timeout, int* detail) {
    if (host.empty() || host.size() > 255) return socks_fail(detail, SOCKS_DETAIL_EXCHANGE);
    char reply[4];
    if (!socks_send(server, std::string_view("\x05\x02\x00\x02", 4)) ||
        !net_read_exact(server, reply, 2, timeout) || reply[0] != 5)
        return socks_fail(detail, SOCKS_DETAIL_EXCHANGE);
    if (reply[1] == 2) {
        int authenticated = socks5_authenticate(server, user, password, timeout);
        if (authenticated != 1) return socks_fail(detail, authenticated);
    } else if (reply[1] != 0) {
        return socks_fail(detail, SOCKS_DETAIL_NO_METHOD);
    }
    std::string request("\x05\x01\x00\x03", 4);
    request += static_cast<char>(host.size());
    request.append(host);
    request += static_cast<char>((port >> 8) & 0xff);
    request += static_cast<char>(port & 0xff);
    if (!socks_send(server, request) || !net_read_exact(server, reply, 4, timeout))
        return socks_fail(detail, SOCKS_DETAIL_EXCHANGE);
    if (reply[0] != 5) return socks_fail(detail, SOCKS_DETAIL_BAD_REPLY);
    if (reply[1] != 0) return socks_fail(detail, static_cast<unsigned char>(reply[1]));
    int rest = socks5_bound_length(server, reply[3], timeout);
    if (rest < 0) return socks_fail(detail, SOCKS_DETAIL_BAD_REPLY);
    char bound[258];
    if (rest == 0 || !net_read_exact(server, bound, static_cast<size_t>(rest), timeout))
        return socks_fail(detail, SOCKS_DETAIL_EXCHANGE);
    return SocksResult::Granted;
}
