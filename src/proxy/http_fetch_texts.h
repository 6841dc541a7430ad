// Texts of the proxy's own HTTP fetches.
#pragma once

namespace http_fetch_texts {
inline constexpr const char* kBadUrl = "not an http URL";
inline constexpr const char* kNoConnect = "cannot connect";
inline constexpr const char* kSendFailed = "cannot send the request";
inline constexpr const char* kNoAnswer = "no answer";
inline constexpr const char* kBadAnswer = "malformed answer";
inline constexpr const char* kStatus = "status %d";
inline constexpr const char* kTooLarge = "answer too large";
inline constexpr const char* kShort = "answer cut short";
// Takes the path, then the Host value; it ends with the blank line, and http_fetch puts an
// Authorization line in just before those last two bytes.
inline constexpr const char* kRequest =
    "GET %s HTTP/1.0\r\nHost: %s\r\nUser-Agent: Filtrella\r\nAccept: */*\r\n"
    "Connection: close\r\n\r\n";
// "%s" is the credentials text, and the line carries its own CRLF.
inline constexpr const char* kAuthorization = "Authorization: %s\r\n";
}  // namespace http_fetch_texts
