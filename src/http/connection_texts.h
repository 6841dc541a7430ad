// Texts of the request engine's connection handling and request pipeline.
#pragma once

namespace protocol_texts {
inline constexpr const char* kDisconnected = "%s disconnected after making %d requests";
inline constexpr const char* kAllowedConnect = "fd: %d allowed connect from %s on port %d ";
inline constexpr const char* kClientHeaders = "[IP:%s] client [request:%d] headers:\n%s";
inline constexpr const char* kHeaderTimeout = "timeout waiting for request #%d header from %s";
inline constexpr const char* kInvalidHeader = "invalid header recieved from %s";
inline constexpr const char* kProcessorsInvalid = "[IP:%s] processors: headers: invalid results";
inline constexpr const char* kInterfaceRequest = "request for web interface from %s";
inline constexpr const char* kUnacceptableProtocol =
    "Blocked: Security Breach: %s attempted an unacceptable protocol";
inline constexpr const char* kConnectDenied =
    "Blocked Security Breach: %s attempted a CONNECT request";
inline constexpr const char* kConnectPortDenied =
    "[IP:%s] Breach: general section: denied: method: CONNECT:%d";
inline constexpr const char* kMalformatted = "[IP:%s] Breach: malformatted request header";
inline constexpr const char* kBlocked = "[IP:%s] blocked: %s%s";
inline constexpr const char* kLoop = "[IP:%s] Breach: denied: transparent:%d";
inline constexpr const char* kBadProtocol = "[IP:%s] Breach: protocol: %s";
inline constexpr const char* kConnectionFailed = "[IP:%s] connection failed host: %s";
inline constexpr const char* kAskingEncoded = "asking server for encoded content";
inline constexpr const char* kUploadBlocked = "blocked: upload size: %llu limit: %llu";
inline constexpr const char* kTransferFailed = "[IP:%s] process: transfer failed";
inline constexpr const char* kKeepaliveClient = "%s:%d keepalive_client = %s";
inline constexpr const char* kPipelined = "%s:%d Pipelined Request";
inline constexpr const char* kQuickResponse = "%s:%d Quick Response Demanded";
inline constexpr const char* kAddingToPool = "adding connection to pool";
inline constexpr const char* kKeepaliveWait = "%s:%d waiting %d seconds for the next request";
inline constexpr const char* kInterfacePage =
    "<html><head><title>filtrella</title></head>\n<body><h1>filtrella %s</h1>\n"
    "<p>The web interface is not available in this build.</p></body></html>\n";
}  // namespace protocol_texts
