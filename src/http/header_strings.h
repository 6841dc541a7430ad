// String helpers shared by the header parser and the header generator.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace header_strings {

inline constexpr std::string_view kBlanks = " \t";

inline char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

inline bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

inline bool istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

inline std::string lower_copy(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// Scanners for the hot path: find_first_of with a set calls memchr once per character.
inline bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
/// Position of the first blank at or after pos, or npos.
inline std::size_t find_blank(std::string_view text, std::size_t pos = 0) {
    for (; pos < text.size(); ++pos)
        if (is_blank(text[pos])) return pos;
    return std::string_view::npos;
}
/// Position of the first character at or after pos that is not a blank, or npos.
inline std::size_t skip_blanks(std::string_view text, std::size_t pos = 0) {
    for (; pos < text.size(); ++pos)
        if (!is_blank(text[pos])) return pos;
    return std::string_view::npos;
}
/// True when text holds CR, LF or NUL, which could split a line it is written into.
inline bool has_line_break(std::string_view text) {
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0') return true;
    return false;
}

inline std::string_view trim_blanks(std::string_view text) {
    std::size_t first = skip_blanks(text);
    if (first == std::string_view::npos) return {};
    std::size_t last = text.size();
    while (last > first && is_blank(text[last - 1])) --last;
    return text.substr(first, last - first);
}

inline bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

inline bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return is_control(static_cast<unsigned char>(c)); });
}

/// A byte of a token (RFC 9110 5.6.2), the form every field name takes.
inline bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

inline bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

/// True when a field value holds a control byte other than HTAB (bytes above 0x7F are text).
inline bool has_value_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        return c != '\t' && is_control(static_cast<unsigned char>(c));
    });
}

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = ascii_lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Form decoding: "+" is a blank, "%" and up to two hexadecimal digits give one byte.
inline std::string url_decode_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 1 < text.size()) {
            int value = 0;
            std::size_t j = i + 1;
            for (; j < text.size() && j < i + 3 && hex_value(text[j]) >= 0; ++j)
                value = value * 16 + hex_value(text[j]);
            out.push_back(static_cast<char>(value));
            i = std::max(j, i + 3) - 1;
            if (i >= text.size()) break;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

inline std::string url_encode_text(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (c == ' ') {
            out.push_back('+');
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '+' || c == ',' || c == '-' || c == '.' || c == '/' || u >= 128) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        }
    }
    return out;
}

inline unsigned protocol_default_port(std::string_view scheme) {
    if (iequals(scheme, "http")) return 80;
    if (iequals(scheme, "ftp")) return 21;
    return 0;
}

// Strict unsigned decimal: digits only, no overflow.
inline bool parse_u64(std::string_view text, uint64_t& out) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace header_strings
