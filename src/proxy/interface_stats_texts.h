// Texts of the statistics pages.
#pragma once

namespace interface_stats_texts {
// A printf-style format: both %s take the page title, once for <title> and once for <h1>, and %%
// prints the percent sign of width="100%". It opens a table that kPageEnd closes.
inline constexpr const char* kPageStart =
    "<html><head><title>%s</title>\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<style>body{font-family:sans-serif;margin:1em}table.smalldialog{border-collapse:collapse;"
    "max-width:40em}td{padding:2px 8px}td.listhead{font-weight:bold;background:#dde}"
    "tr.listodd{background:#f4f4f8}</style></head>\n<body><h1>%s</h1>\n<table width=\"100%%\">\n";
inline constexpr const char* kPageEnd = "</table></body></html>\n";
inline constexpr const char* kStatsTitle = "Statistics";
inline constexpr const char* kUserStatsTitle = "User Statistics";
// A whole table row, placed between kPageStart and kPageEnd when a client has no figures yet.
inline constexpr const char* kNoFigures = "<tr><td>No figures for this client yet.</td></tr>\n";
}  // namespace interface_stats_texts
