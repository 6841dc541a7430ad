// Texts of the frame of the pages URL commands show.
#pragma once

namespace command_page_texts {
// The two "%s" places are filled in order with the title and the heading. Any other "%s" or "%d"
// in this markup would be replaced too, which is why the style text holds no percent sign.
inline constexpr const char* kPageStart =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%s</title>\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<style>body{font-family:sans-serif;margin:1em}pre{white-space:pre-wrap;"
    "word-break:break-all;background:#f4f4f8;padding:.5em}table{border-collapse:collapse}"
    "td,th{padding:2px 8px;text-align:left;vertical-align:top}th{background:#dde}"
    "tr:nth-child(even){background:#f4f4f8}</style></head>\n<body><h1>%s</h1>\n";
// Closes the body and html elements opened by kPageStart.
inline constexpr const char* kPageEnd = "</body></html>\n";
// Shown as the single item of an empty list.
inline constexpr const char* kNone = "none";
}  // namespace command_page_texts
