// Texts of the forwarding rules.
#pragma once

namespace forward_texts {
inline constexpr const char* kProxyChosen = "[IP:%s] proxy %s:%d";
inline constexpr const char* kHighestPriority = "[IP:%s] highest peer priority: %u";
}  // namespace forward_texts
