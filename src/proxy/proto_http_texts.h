// Texts of the HTTP protocol handler.
#pragma once

namespace proto_http_texts {
// Printf-style format: the first %s names the kind of socket, and the second %s follows "pool"
// with no space between them, so an empty argument ends the sentence there.
inline constexpr const char* kReusing = "reusing a %s socket from connection pool%s";
inline constexpr const char* kGettingHeaders = "%s:%d getting headers from server %s timeout: %d";
inline constexpr const char* kNoHeaders = "[IP:%s] failed to get response headers from %s ";
// The %d is the retry count. It sits between the client's address and the server it was retried
// against, and the arguments must come in that order.
inline constexpr const char* kRetry = "[IP:%s] retry:%d to get response headers from %s ";
inline constexpr const char* kRetryFailed =
    "[IP:%s] retrying failed to get response headers from %s ";
inline constexpr const char* kTimedOut = "[IP:%s] %s did not answer within %d seconds";
inline constexpr const char* kResponseHeaders = "[IP:%s] response headers from %s:\n%s";
inline constexpr const char* kBadResponse = "[IP:%s] Bad response from server";
inline constexpr const char* kDroppedPost = "[IP:%s] %s dropped connection during direct POST";
inline constexpr const char* kExpectCheck = "request: %s %s checking for Continue response";
inline constexpr const char* kExpectNone =
    "the server did not respond to the Expect: 100-continue in request headers";
inline constexpr const char* kExpectGot = "got response to the 100 continue request";
// The %d is the status the server sent in place of 100; the text records that the request body was
// then withheld.
inline constexpr const char* kExpectFinal =
    "[IP:%s] %s answered %d instead of 100 continue: request body not sent";
inline constexpr const char* kUnbufferedStart =
    "%s:%d starting unbuffered transfer of POST body from client to server";
inline constexpr const char* kUnbufferedDone =
    "%s:%d completed unbuffered transfer of POST body from client to server";
inline constexpr const char* kNoContent = "%s:%d no content body expected";
inline constexpr const char* kContentExpected = "%s:%d %s content body expected";
inline constexpr const char* kBuffering = "[IP:%s] buffering: %s processing: %s";
// Unlike its neighbours, this text carries its own "warn:" prefix ahead of the client field.
inline constexpr const char* kBufferExceeded =
    "warn: [IP:%s] response exceeds maximum download buffer size";
inline constexpr const char* kNoEncoded = "[IP:%s] client doesn't support encoded content";
inline constexpr const char* kRequestLine = "%s %s";
inline constexpr const char* kConnect = "CONNECT [IP:%s] %s:%d";
inline constexpr const char* kConnectEstablished = "[IP:%s] established CONNECT to %s:%d";
// A complete response header ending in the blank line (CRLF CRLF), with no % directives, so it can
// be written as is. It marks both Connection and Proxy-Connection as Keep-Alive.
inline constexpr const char* kConnectReply =
    "HTTP/1.1 200 Connection Established\r\nConnection: Keep-Alive\r\n"
    "Proxy-Connection: Keep-Alive\r\n\r\n";
// The whole interim answer, closing blank line included; like the CONNECT reply it needs no
// formatting arguments.
inline constexpr const char* kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
inline constexpr const char* kResponseLate =
    "[IP:%s] %s did not finish its answer within the time limit";
// The %d is the limit that was exceeded, not the number of interim answers received.
inline constexpr const char* kTooManyInterim = "[IP:%s] %s sent more than %d interim answers";
inline constexpr const char* kOriginProxyAuth =
    "[IP:%s] %s asked for a proxy login: answered as a bad response";
inline constexpr const char* kExtraBytes =
    "[IP:%s] %s sent bytes beyond the response: connection not reused";
}  // namespace proto_http_texts
