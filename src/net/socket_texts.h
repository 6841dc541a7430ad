// Texts of the buffered socket's log messages.
#pragma once

namespace socket_texts {
// Printf-style format: the one %s takes a string argument.
inline constexpr const char* kWrite1 = "[socket write.1] %s";
inline constexpr const char* kWrite2 = "[socket write.2] %s";
// Takes two string arguments: the host name first, then the reason.
inline constexpr const char* kTlsHandshake = "[socket tls] handshake with %s failed: %s";
inline constexpr const char* kTlsNoHost =
    "[socket tls] no host name to verify the certificate against";
inline constexpr const char* kTlsContext = "[socket tls] cannot set up the TLS context: %s";
// Plain text with no format directives.
inline constexpr const char* kTlsTimeout = "handshake time-out";
// The byte count must be passed as unsigned long long to match %llu.
inline constexpr const char* kAllocFailed =
    "socket buffer: failed to allocate %llu bytes of memory";
}  // namespace socket_texts
