// Texts of the command line: the usage banner, the -v line and the refusals.
#pragma once

namespace options_texts {
inline constexpr const char* kVersionLine = "%s - VERSION - %s - BUILD - %d\n";
inline constexpr const char* kBanner = "\n%s";
inline constexpr const char* kBannerVersion = " - VERSION - %s - BUILD - %d";
inline constexpr const char* kUsage = "\nUsage: %s [options]\n\n";
inline constexpr const char* kBadValue = "invalid value for -%c: %s (%s)\n";
inline constexpr const char* kLevelsHeading =
    " Add any of the following to specify logging detail:\n";
inline constexpr const char* kLevelLine = " %9d = %s\n";
}  // namespace options_texts
