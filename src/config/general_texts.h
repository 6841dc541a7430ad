// Texts of the general and FTP settings.
#pragma once

namespace general_texts {
/// Logged by the request pipeline when a CONNECT port is outside the applicable entry's list.
inline constexpr const char* kConnectDenied =
    "[IP:%s] Breach: general section: denied: method: CONNECT:%d";
}  // namespace general_texts
