// Texts of the client pool's log messages and web table.
#pragma once

namespace clientpool_texts {
// Takes three arguments in order: a leading string, then the error number and its text as an int
// and a string.
inline constexpr const char* kPollFailed = "%s: [system: poll:%d:%s] socket unavailable";
inline constexpr const char* kWakepipeRead =
    "%s: [system: read:%d:%s] failed to read from wakepipe";
inline constexpr const char* kUnstable = "system unstable, please restart the service";
// Takes the pool's size as a size_t (%zu), then an int count of wakeup signals.
inline constexpr const char* kWakeup = "client pool: size:%zu poll received wakeup %d signals";
inline constexpr const char* kLoadShedding = "client pool: load shedding";
inline constexpr const char* kFlushing = "flushing client pool, attempting to free resources";
inline constexpr const char* kWakepipeOpen = "%s: [system: pipe:%d:%s] cannot create the wakepipe";

inline constexpr const char* kTableStart = "<table class=\"list\">\n";
// The colspan of 4 spans the four columns that kTableHead names and kTableRow fills.
inline constexpr const char* kTableTitle =
    "<tr class=\"listhead\"><td colspan=\"4\" align=\"center\"><b>Client pool</b></td></tr>\n";
inline constexpr const char* kTableHead =
    "<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td></tr>\n";
// One row per parked connection: a row class, then the client ID, IP, request count and idle
// seconds, in kTableHead's column order.
inline constexpr const char* kTableRow =
    "<tr class=\"%s\"><td>%u</td><td>%s</td><td>%d</td><td>%d</td></tr>\n";
inline constexpr const char* kTableEnd = "</table>\n";
}  // namespace clientpool_texts
