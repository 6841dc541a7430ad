// Texts of the start-up checks and daemon mode.
#pragma once

namespace main_texts {
inline constexpr const char* kCouldntStat = "couldn't stat %s\n";
inline constexpr const char* kConfigMissing = "config file option missing\n";
inline constexpr const char* kSectionMissing = "section file option missing\n";
inline constexpr const char* kFirstFork = "failed to fork daemon: first fork failed\n";
inline constexpr const char* kSecondFork = "failed to fork daemon: second fork failed\n";
inline constexpr const char* kUnknownGroup = "getgrnam: unknown group\n";
inline constexpr const char* kUnknownUser = "getpwnam: unknown user\n";
// An sscanf pattern for an access-log line: it skips six blank-separated words, reads a scheme of
// up to 15 characters, then a host of up to 1023 non-colon characters, then a port number.
inline constexpr const char* kFeedScan = "%*s %*s %*s %*s %*s %*s %15[^:]://%1023[^:]:%99d/";
}  // namespace main_texts
