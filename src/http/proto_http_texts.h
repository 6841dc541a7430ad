// Texts of the HTTP protocol handler.
#pragma once

namespace proto_http_texts {
// Takes two strings: the kind of socket reused, then a suffix printed right after "pool" with no
// space between, so a suffix that needs a gap must begin with its own blank.
inline constexpr const char* kReusing = "reusing a %s socket from connection pool%s";
inline constexpr const char* kUnusable = "server pool returned an unusable socket";
// Takes four arguments in order: a string and an integer printed as "string:number", then the
// server as a string and the timeout as an integer.
inline constexpr const char* kGettingHeaders = "%s:%d getting headers from server %s timeout: %d";
inline constexpr const char* kNoHeaders = "[IP:%s] failed to get response headers from %s ";
// The %d between the client address and the server is the retry count, so the arguments run
// address, count, server.
inline constexpr const char* kRetry = "[IP:%s] retry:%d to get response headers from %s ";
inline constexpr const char* kRetryFailed =
    "[IP:%s] retrying failed to get response headers from %s ";
// The third argument is an integer number of seconds, printed as is after "within".
inline constexpr const char* kTimedOut = "[IP:%s] %s did not answer within %d seconds";
// The header text goes on its own line after the colon, so a header of several lines prints
// exactly as received.
inline constexpr const char* kResponseHeaders = "[IP:%s] response headers from %s:\n%s";
inline constexpr const char* kBadResponse = "[IP:%s] Bad response from server";
inline constexpr const char* kDroppedPost = "[IP:%s] %s dropped connection during direct POST";
inline constexpr const char* kExpectCheck = "request: %s %s checking for Continue response";
inline constexpr const char* kExpectNone =
    "the server did not respond to the Expect: 100-continue in request headers";
inline constexpr const char* kExpectGot = "got response to the 100 continue request";
// Takes three arguments: the client address, the server, and the integer status the server
// answered with in place of 100.
inline constexpr const char* kExpectFinal =
    "[IP:%s] %s answered %d instead of 100 continue: request body not sent";
inline constexpr const char* kUnbufferedStart =
    "%s:%d starting unbuffered transfer of POST body from client to server";
inline constexpr const char* kUnbufferedDone =
    "%s:%d completed unbuffered transfer of POST body from client to server";
inline constexpr const char* kNoContent = "%s:%d no content body expected";
inline constexpr const char* kContentExpected = "%s:%d %s content body expected";
inline constexpr const char* kBuffering = "[IP:%s] buffering: %s processing: %s";
inline constexpr const char* kBufferExceeded =
    "warn: [IP:%s] response exceeds maximum download buffer size";
inline constexpr const char* kNoEncoded = "[IP:%s] client doesn't support encoded content";
inline constexpr const char* kChunkedStart = "%s:%d starting chunked data transfer";
inline constexpr const char* kChunkedDone = "%s:%d done chunked data transfer";
inline constexpr const char* kBadChunk = "[IP:%s] invalid chunk size from %s";
inline constexpr const char* kRequestLine = "%s %s";
inline constexpr const char* kConnect = "CONNECT [IP:%s] %s:%d";
inline constexpr const char* kConnectEstablished = "[IP:%s] established CONNECT to %s:%d";
// A complete response header: the status line, two keep-alive fields and the empty line (CRLF
// CRLF) that ends the header block, so it can be written to the client as it stands.
inline constexpr const char* kConnectReply =
    "HTTP/1.1 200 Connection Established\r\nConnection: Keep-Alive\r\n"
    "Proxy-Connection: Keep-Alive\r\n\r\n";
// An interim response: only the status line and the empty line that ends it, with no fields and no
// body.
inline constexpr const char* kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
inline constexpr const char* kExtraBytes =
    "[IP:%s] %s sent bytes beyond the response: connection not reused";
inline constexpr const char* kProxyServerFailed = "[IP:%s]connection to proxy server failed";
inline constexpr const char* kSocks4Failed = "[IP:%s] connection to socks4 server failed";
inline constexpr const char* kSocks5Failed = "[IP:%s] connection to socks5 server failed";
inline constexpr const char* kProxyFailed = "[IP:%s] connection to proxy failed";
inline constexpr const char* kConnectFailed = "[IP:%s] failed CONNECT to %s:%d";
inline constexpr const char* kParentAnswered = "the parent proxy answered %d to CONNECT";
inline constexpr const char* kParentSilent = "the parent proxy did not answer CONNECT";

/// Why a SOCKS server did not reach the server, as the error page says it.
inline constexpr const char* kSocksBrokeOff = "the SOCKS server broke off the exchange";
inline constexpr const char* kSocksNoMethod = "the SOCKS server accepts no authentication we offer";
inline constexpr const char* kSocksNoCredentials =
    "the SOCKS server asks for a user name and password";
inline constexpr const char* kSocksAuthFailed =
    "the SOCKS server refused the user name and password";
// These three follow the SOCKS 4 reply codes 91, 92 and 93, in that order.
inline constexpr const char* kSocks4Rejected = "SOCKS 4: request rejected or failed";
inline constexpr const char* kSocks4NoIdent = "SOCKS 4: the server could not reach identd";
inline constexpr const char* kSocks4IdentMismatch = "SOCKS 4: identd reported another user";
inline constexpr const char* kSocksUnknown = "the SOCKS server answered with an unknown code";
// Indexed by the SOCKS 5 reply code: entry n describes code n, from 0 (succeeded) to 8 (address
// type not supported), so a code above 8 has no entry in this array.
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
}  // namespace proto_http_texts
