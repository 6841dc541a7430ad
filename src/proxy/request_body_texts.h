// Texts of holding request bodies.
#pragma once

namespace request_body_texts {
// Format for a debug line: a text and a number joined by a colon, then the count of bytes held,
// passed as size_t to match %zu.
inline constexpr const char* kBuffered = "%s:%d  buffered %zu bytes of POSTDATA";
// The body size goes in as size_t (%zu) and the upload buffer size as int (%d); a wider value
// passed for %d does not match the format.
inline constexpr const char* kExceeds = "content (%zu) exceeds maximum upload buffer size (%d)";
// The byte count must be passed as unsigned long long to match %llu, so a uint64_t is cast; the
// trailing %s:%d takes the parent proxy's host and port.
inline constexpr const char* kTooLargeForLogin =
    "[IP:%s] request body larger than the upload buffer (%llu bytes) cannot be sent again to "
    "parent proxy %s:%d that asks for a login";
inline constexpr const char* kHeldSendFailed = "[IP:%s] failed to send the request body to %s";
// Written raw to the client, so both CRLF pairs must stay: the second ends the interim response's
// empty header block.
inline constexpr const char* kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Names which limit was hit when passed as limit_type to request_body_refuse; kUploadLimitType
// names the other limit.
inline constexpr const char* kLimitType = "Upload Buffer";
inline constexpr const char* kUploadLimitType = "Upload Limit";
inline constexpr const char* kFilter = "Upload Limits";
}  // namespace request_body_texts
