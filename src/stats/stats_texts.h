// Texts of the statistics: page markup and log lines.
#pragma once

namespace stats_texts {
inline constexpr const char* kGroupHead1 =
    "<tr><td><table class=\"smalldialog\" width=\"100%\"><tr><td class=\"listhead\" colspan=\"2\">";
inline constexpr const char* kGroupHead2 = "</td></tr>\n";
inline constexpr const char* kGroupEnd = "</table></td></tr> <tr><td><br></td></tr>\n";
inline constexpr const char* kStatmOpen = "failed to open /proc/self/statm";
inline constexpr const char* kStatmRead = "failed to read from /proc/self/statm";
inline constexpr const char* kCpuTime = "%.3f seconds";
// The performance log.
inline constexpr const char* kFailedOpen = "failed to open %s";
inline constexpr const char* kFailedWrite = "failed to write into %s";
}  // namespace stats_texts
