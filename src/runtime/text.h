// Text helpers: case, splitting, searching, HTML escaping and byte counts for people.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Lower-cases the ASCII letters of s in place.
void string_tolower(std::string& s);
/// Splits s at every run of ch; empty pieces are dropped, but a text with no piece at all
/// yields one empty string.
std::vector<std::string> string_break(std::string_view s, char ch);
/// Offset of the first occurrence of t in s ignoring ASCII case, or none.
std::optional<size_t> s_strcasestr(std::string_view s, std::string_view t);
/// True when s is not empty, holds only digits and dots, and exactly three dots.
bool isip(std::string_view s);

/// HTML-safe copy of s: '"', '<', '>', '&' and '\'' become entities.
std::string string_to_html(std::string_view s);
/// "%.1f B", "%.1f KB", "%.1f MB" or "%.1f GB" for a byte count.
std::string filesize(int64_t n);
