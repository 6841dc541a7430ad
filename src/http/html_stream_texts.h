// Texts of the HTML stream parser.
#pragma once

namespace html_stream_texts {
inline constexpr const char* kNestingLimit = "HTML nesting limit %d reached";
}  // namespace html_stream_texts
