// Texts of the assertion path.
#pragma once

namespace assert_texts {
inline constexpr const char* kUnstable = "System Unstable: Please Restart";
// Takes the source name from assert_source, the line number and the function name, in that order.
inline constexpr const char* kAssertion = "ASSERTION: %s:%d in function %s";
inline constexpr const char* kFailedAlloc = "Failed to allocate %ld bytes of memory";
// The leading newline puts the text on its own line after any partial output.
inline constexpr const char* kUnstableStdout = "\nSystem Unstable: Please Restart";
}  // namespace assert_texts
