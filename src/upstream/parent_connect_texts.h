// Texts of connecting through parent proxies and SOCKS servers.
#pragma once

namespace parent_connect_texts {
// Log lines for a route whose parent or SOCKS server could not be connected to. log_proxy_failed
// picks one by proxy type, and HttpConnect and Direct share kProxyFailed. Each line fills its %s
// with the client's IP.
inline constexpr const char* kProxyServerFailed = "[IP:%s]connection to proxy server failed";
inline constexpr const char* kSocks4Failed = "[IP:%s] connection to socks4 server failed";
inline constexpr const char* kSocks5Failed = "[IP:%s] connection to socks5 server failed";
inline constexpr const char* kProxyFailed = "[IP:%s] connection to proxy failed";
// Takes the request's host and port. proxy_connect logs it for every CONNECT that did not end in a
// 2xx answer.
inline constexpr const char* kConnectFailed = "[IP:%s] failed CONNECT to %s:%d";
// proxy_connect formats this with the parent's status into a 96-byte buffer and stores the result
// as REASON.
inline constexpr const char* kParentAnswered = "the parent proxy answered %d to CONNECT";
inline constexpr const char* kParentSilent = "the parent proxy did not answer CONNECT";

/// Why a SOCKS server did not reach the server, as the error page says it.
inline constexpr const char* kSocksBrokeOff = "the SOCKS server broke off the exchange";
inline constexpr const char* kSocksNoMethod = "the SOCKS server accepts no authentication we offer";
inline constexpr const char* kSocksNoCredentials =
    "the SOCKS server asks for a user name and password";
inline constexpr const char* kSocksAuthFailed =
    "the SOCKS server refused the user name and password";
// socks4_failure chooses this and the next two texts for the detail codes 91, 92 and 93, in that
// order.
inline constexpr const char* kSocks4Rejected = "SOCKS 4: request rejected or failed";
inline constexpr const char* kSocks4NoIdent = "SOCKS 4: the server could not reach identd";
inline constexpr const char* kSocks4IdentMismatch = "SOCKS 4: identd reported another user";
inline constexpr const char* kSocksUnknown = "the SOCKS server answered with an unknown code";
inline constexpr const char* kSocksBadReply =
    "the SOCKS server's reply does not follow the protocol";
// Indexed by the SOCKS 5 reply code itself. socks5_failure reads only entries 1 to 8, so entry 0
// never reaches an error page.
inline constexpr const char* kSocks5Replies[] = {
    "SOCKS 5: succeeded",
    "SOCKS 5: general SOCKS server failure",
    "SOCKS 5: connection not allowed by ruleset",
    "SOCKS 5: network unreachable",
    "SOCKS 5: host unreachable",
    "SOCKS 5: connection refused",
    "SOCKS 5: TTL expired",
    "SOCKS 5: command not supported",
    "SOCKS 5: address type not supported",
};
}  // namespace parent_connect_texts
