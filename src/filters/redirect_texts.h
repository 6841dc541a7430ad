// Texts of the redirector.
#pragma once

namespace redirect_texts {
// Each text starts with the client's IP in brackets, filled by the first %s; the following %s are
// the URLs the text names, in the order they appear.
inline constexpr const char* kResponseRedirect = "[IP:%s] 302 redirect for %s to %s";
inline constexpr const char* kRequestRedirect =
    "[IP:%s] sent 302 redirect for request for %s to %s";
inline constexpr const char* kNowProxy = "this was a HTTP request, it's now a proxy request";
// The new URL is given here as three arguments, scheme, host and path, which the format joins with
// "://"; kRewrittenPath takes the new URL as one string.
inline constexpr const char* kRewritten = "[IP:%s] request for %s to %s://%s%s";
inline constexpr const char* kRewrittenPath = "[IP:%s] request for %s to %s";
inline constexpr const char* kUnsafe =
    "[IP:%s] redirect for %s refused: the new URL holds control characters or is malformed";
inline constexpr const char* kLogFilter = "redirect";
inline constexpr const char* kLogReason = "invalid url";
}  // namespace redirect_texts
