// Texts of the event log: line prefixes, level tags and the rotation messages.
#pragma once

namespace log_texts {
inline constexpr const char* kTimeFormat = "%Y %m %d %H:%M:%S";
inline constexpr const char* kRenameTimeFormat = "%Y%m%d%H%M%S";
inline constexpr const char* kDebugPrefix = "debug: ";
inline constexpr const char* kErrorPrefix = "error: ";
inline constexpr const char* kWarnPrefix = "warn: ";
inline constexpr const char* kAdviceTag = "advice: ";
inline constexpr const char* kCompressing = "compressing: log file %s";
inline constexpr const char* kCompressed = "generated: compressed log file %s";
inline constexpr const char* kNoInfile = "fopen failed to get infile[%s] pointer";
inline constexpr const char* kNoOutfile = "fopen failed to get outfile[%s] pointer";
}  // namespace log_texts
