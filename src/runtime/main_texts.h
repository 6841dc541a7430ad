// Texts of the command line, the start-up checks and the main loop.
#pragma once

namespace main_texts {
// The conversions are a string, a string and an int, in that order, so callers must pass the
// program name, version text and build number to match.
inline constexpr const char* kVersionLine = "%s - VERSION - %s - BUILD - %d\n";
inline constexpr const char* kBanner = "\n%s";
inline constexpr const char* kBannerVersion = " - VERSION - %s - BUILD - %d";
inline constexpr const char* kUsage = "\nUsage: %s [options]\n\n";
inline constexpr const char* kCouldntStat = "couldn't stat %s\n";
inline constexpr const char* kConfigMissing = "config file option missing\n";
inline constexpr const char* kSectionMissing = "section file option missing\n";
inline constexpr const char* kFirstFork = "failed to fork daemon: first fork failed\n";
inline constexpr const char* kSecondFork = "failed to fork daemon: second fork failed\n";
inline constexpr const char* kUnknownGroup = "getgrnam: unknown group\n";
inline constexpr const char* kUnknownUser = "getpwnam: unknown user\n";
// Takes the option letter as a char, then the rejected value and a reason text.
inline constexpr const char* kBadValue = "invalid value for -%c: %s (%s)\n";
inline constexpr const char* kProxyHostname = "proxy hostname: %s";
// The minus sign is fixed in the text, so the value passed is the offset's magnitude as an
// unsigned number.
inline constexpr const char* kGmtOffset = "GMT offset is -%u seconds";
inline constexpr const char* kSectionParse = "Error when parsing section.xml: %s";
inline constexpr const char* kSectionCorrect = "Please correct errors in section.xml: %s";
inline constexpr const char* kGssFailed = "GSS_API: Acquire Credentials failed";
// In scanf syntax this skips six blank-separated fields, then reads up to 15 characters before
// "://", up to 1023 before the next colon and a decimal port, so the receiving buffers need at
// least 16 and 1024 bytes.
inline constexpr const char* kFeedScan = "%*s %*s %*s %*s %*s %*s %15[^:]://%1023[^:]:%99d/";
}  // namespace main_texts
