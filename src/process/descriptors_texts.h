// Texts of the descriptor wrappers and system-call failures.
#pragma once

namespace descriptors_texts {
// fd_failure logs this through "%s", so it holds no placeholders.
inline constexpr const char* kFdFailure =
    "failure opening file descriptor, attempting to free resources";
// Each text is a printf format for putlog, and call sites pass arguments in placeholder order,
// which differs between texts. Here the function name comes first, then errno, its text and the
// path.
inline constexpr const char* kOpenFailed = "%s: [system: open:%d:%s] failed to open file %s";
inline constexpr const char* kOpen64Failed =
    "[system: open64:%d:%s], in %s, failed to open file %s";
inline constexpr const char* kFopenFailed = "[system: fopen:%d:%s], in %s, unable to open file";
inline constexpr const char* kOpendirFailed =
    "[system: opendir:%d:%s], in %s, unable to open directory";
inline constexpr const char* kSocketFailed = "%s: [system: socket:%d:%s] unable to create socket";
inline constexpr const char* kAcceptFailed =
    "[system: accept:%d:%s], in %s, unable to connect on a socket";
inline constexpr const char* kMkdirFailed =
    "[system: mkdir:%d:%s], in %s, failed to create directory %s";
}  // namespace descriptors_texts
