// The SOCKS 4 and 5 CONNECT handshakes on a connected server socket.
#pragma once

#include <string_view>

class Socket;

/// How a SOCKS handshake ended.
enum class SocksResult {
    Granted,  ///< the server connected us
    Unknown,  ///< it answered with a code the protocol does not know
    Failed,   ///< it refused, or the exchange broke off
    NoDns,    ///< SOCKS 4: the host does not resolve here
    Ident,    ///< SOCKS 4: the server's identd check failed
};
/// What a failed SOCKS handshake saw, for the answer to the client: the reply code of the
/// server's answer to CONNECT (0 to 255), or one of these.
enum : int {
    SOCKS_DETAIL_EXCHANGE = -1,        ///< the server closed, went silent or answered short
    SOCKS_DETAIL_NO_METHOD = -2,       ///< SOCKS 5: no acceptable authentication method
    SOCKS_DETAIL_NO_CREDENTIALS = -3,  ///< SOCKS 5: credentials asked for and none configured
    SOCKS_DETAIL_AUTH_FAILED = -4,     ///< SOCKS 5: the credentials were refused
    SOCKS_DETAIL_BAD_REPLY = -5,       ///< a reply of another version, or an unknown address type
};
/// The SOCKS 4 CONNECT handshake for host:port (resolved here) on a connected server socket.
/// A failure stores what was seen in *detail when given.
SocksResult socks4_handshake(Socket& server, std::string_view host, int port,
                             std::string_view userid, int timeout, int* detail = nullptr);
/// The SOCKS 5 CONNECT handshake (domain-name address), with user name and password when the
/// server asks for them and they are given. A failure stores what was seen in *detail.
SocksResult socks5_handshake(Socket& server, std::string_view host, int port, std::string_view user,
                             std::string_view password, int timeout, int* detail = nullptr);
