// Texts of the forwarding rules.
#pragma once

namespace forward_texts {
inline constexpr const char* kProxyChosen = "[IP:%s] proxy %s:%d";
inline constexpr const char* kHighestPriority = "[IP:%s] highest peer priority: %u";
inline constexpr const char* kMemberDown =
    "CARP member %s:%d cannot be reached: its URLs go to the other members for %d seconds";
}  // namespace forward_texts
