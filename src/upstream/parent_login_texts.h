// Texts of logging in to servers and parent proxies.
#pragma once

namespace parent_login_texts {
inline constexpr const char* kGotNtlm = "[IP:%s] got NTLM header";
}  // namespace parent_login_texts
