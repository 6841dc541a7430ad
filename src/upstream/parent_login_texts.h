// Texts of logging in to servers and parent proxies.
#pragma once

namespace parent_login_texts {
inline constexpr const char* kGotNtlm = "[IP:%s] got NTLM header";
inline constexpr const char* kUpstreamParse =
    "[IP:%s] failed to parse header received from upstream proxy server";
inline constexpr const char* kNtlmFailed = "error in NTLM forwarding";
inline constexpr const char* kCredentialsRefused =
    "[IP:%s] parent proxy %s:%d refused the configured credentials";
}  // namespace parent_login_texts
