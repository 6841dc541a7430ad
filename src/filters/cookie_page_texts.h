// Texts of the page of the URL command "cookies".
#pragma once

namespace cookie_page_texts {
inline constexpr const char* kCookiesTitle = "Cookies for %s%s";
inline constexpr const char* kSentCookie = "Sent cookie";
inline constexpr const char* kReceivedCookie = "Received cookie";
inline constexpr const char* kCookie = "Cookie";
inline constexpr const char* kExpires = "Expires";
inline constexpr const char* kDomain = "Domain";
inline constexpr const char* kPath = "Path";
}  // namespace cookie_page_texts
