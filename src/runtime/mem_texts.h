// Texts of the allocation and assertion messages.
#pragma once

namespace mem_texts {
// This text is logged first, ahead of the assertion's source position.
inline constexpr const char* kUnstable = "System Unstable: Please Restart";
inline constexpr const char* kAssertion = "ASSERTION: %s:%d in function %s";
// Filled with the int64_t alloc_size that assert_fail receives, which is only logged when it is 0
// or more.
inline constexpr const char* kFailedAlloc = "Failed to allocate %ld bytes of memory";
// The leading newline starts the warning on its own line after any earlier output on standard
// output.
inline constexpr const char* kUnstableStdout = "\nSystem Unstable: Please Restart";
inline constexpr const char* kMallocFailed =
    "[system: malloc:%d:%s], in %s, unable to allocate memory";
inline constexpr const char* kReallocFailed =
    "[system: realloc:%d:%s], in %s, unable to reallocate %zu memory";
inline constexpr const char* kOutOfMemory = "Out of memory: %s:%d in function %s";
}  // namespace mem_texts
