// Texts of the FTP directory listing page.
#pragma once

namespace ftp_page_texts {
// Takes the host, the port and the path, in that order.
inline constexpr const char* kTitle = "Directory listing for ftp://%s:%d%s";
// Its one "%s" is where the escaped title goes.
inline constexpr const char* kPageStart =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%s</title>\n"
    "<style>body{font-family:sans-serif;margin:1em}table{border-collapse:collapse}"
    "td,th{padding:2px 8px;text-align:left}.listodd{background:#f4f4f8}"
    ".ftphead{font-size:1.4em}</style></head>\n<body>\n";
inline constexpr const char* kPageEnd = "</body></html>\n";
// "%s" is the interface host; the down arrow below takes it the same way.
inline constexpr const char* kUpArrow = "http://%s/template/uparrow";
inline constexpr const char* kDownArrow = "http://%s/template/downarrow";
inline constexpr const char* kName = "Name";
inline constexpr const char* kSize = "Size";
inline constexpr const char* kDate = "Date";
// Shown in the size column for a directory.
inline constexpr const char* kDir = "DIR";
// A strftime format; it ends in a literal "GMT" because listed times are kept in GMT.
inline constexpr const char* kDateFormat = "%a, %d %b %Y %T GMT";
inline constexpr const char* kServerSaid = "Server reply: ";
inline constexpr const char* kSubmit = "Submit";
}  // namespace ftp_page_texts
