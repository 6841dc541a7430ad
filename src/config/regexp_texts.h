// Texts of the regular-expression wrapper.
#pragma once

namespace regexp_texts {
inline constexpr const char* kCompileFailed = "failed to compile regular expression: %s";
inline constexpr const char* kMatchFailed = "regular expression %s: match failed with code %d";
}  // namespace regexp_texts
