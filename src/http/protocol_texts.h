// Texts of the request engine's connection handling.
#pragma once

namespace protocol_texts {
inline constexpr const char* kDisconnected = "%s disconnected after making %d requests";
inline constexpr const char* kNotImplemented = "[IP:%s] request not served: %s %s";
}  // namespace protocol_texts
