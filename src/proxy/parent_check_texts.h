// Texts of the parent-proxy check.
#pragma once

namespace parent_check_texts {
inline constexpr const char* kListenFailed = "[IP:%s] proxy test: cannot listen: %s";
inline constexpr const char* kNoConnectBack = "[IP:%s] proxy test: %s:%d did not connect back";
/// What the parent gets back for its request, so it ends its answer cleanly.
inline constexpr const char* kReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
    "Connection: close\r\n\r\nOK\n";
}  // namespace parent_check_texts
