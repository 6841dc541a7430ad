// Texts of the regular-expression wrapper.
#pragma once

namespace regexp_texts {
inline constexpr const char* kCompileFailed = "failed to compile regular expression: %s";
}  // namespace regexp_texts
