// Texts of the network section's configuration side.
#pragma once

namespace network_section_texts {
inline constexpr const char* kBindingOutgoing = "binding outgoing connection to %s";
}  // namespace network_section_texts
