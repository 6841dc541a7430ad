// Shared helpers: strings, arrays, URLs, time windows, encodings and system-call wrappers.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// "NAME: description" for an error number; "" for 0 and "OK" for numbers without an entry.
const char* wsa_strerror(int code);

// ---- Bounded C strings (for fixed-size fields such as sockaddr_un paths) ----

/// Copies at most size - 1 bytes of src into dst and terminates; size below 2 leaves dst empty
/// (when size is at least 1). Returns the length written.
size_t s_strncpy(char* dst, std::string_view src, size_t size);
/// Appends src to the text in dst so that the result with its terminator fits in size bytes;
/// an existing text longer than that is cut. Size below 2 leaves dst empty.
size_t s_strncat(char* dst, std::string_view src, size_t size);
/// Length of s, at most max; 0 for none.
size_t s_strnlen(const char* s, size_t max);

// ---- Strings ----

/// Lower-cases the ASCII letters of s in place.
void string_tolower(std::string& s);
/// Splits s at every run of ch; empty pieces are dropped, but a text with no piece at all
/// yields one empty string.
std::vector<std::string> string_break(std::string_view s, char ch);
/// Offset of the first occurrence of t in s ignoring ASCII case, or none.
std::optional<size_t> s_strcasestr(std::string_view s, std::string_view t);
/// True when s is not empty, holds only digits and dots, and exactly three dots.
bool isip(std::string_view s);
/// True when the first n characters of s hold no printable character other than the blank.
bool isempty(std::string_view s, size_t n);

/// Flags of string_to_html.
enum : int {
    HTML_NEWLINE_BR = 1,  ///< a newline becomes "<br>"
    HTML_BLANK_NBSP = 2,  ///< a blank becomes "&nbsp;"
    HTML_JS_ESCAPE = 4,   ///< characters special to regular expressions get a backslash
};
/// HTML-safe copy of s: '"', '<', '>', '&' and '\'' become entities; see the flags. When flags
/// is exactly HTML_NEWLINE_BR and linelength > 0, a "<br>" is inserted whenever a run without
/// blanks reaches a multiple of linelength (the blank starting a run counts as its first
/// character).
std::string string_to_html(std::string_view s, int flags, int64_t linelength = 0);
/// Form-encoded copy of at most n characters of s: blank -> "+", "+,-./", digits, letters and
/// bytes 128-255 copied, everything else "%xx" (lower-case hexadecimal).
std::string url_encode(std::string_view s, size_t n);
/// Decoded copy of at most n characters of s: "+" -> blank, "%" and up to two hexadecimal
/// digits -> that byte (0 when no digit follows), a "%" at the very end copied. The result may
/// hold CR, LF or NUL: callers putting it into headers or logs refuse or strip them.
std::string url_decode(std::string_view s, size_t n);
/// "%.1f B", "%.1f KB", "%.1f MB" or "%.1f GB" for a byte count.
std::string filesize(int64_t n);

/// Joins the elements with ch between them.
std::string array_merge(const std::vector<std::string>& a, char ch);
/// Removes every element equal to s; returns how many were removed.
size_t array_delete(std::vector<std::string>& a, std::string_view s);
/// True when an element equals s.
bool array_find(const std::vector<std::string>& a, std::string_view s);

// ---- Time ----

/// "HH:MM:SS.hh" of a duration: hours, minutes and seconds of t's seconds, hundredths from its
/// microseconds.
std::string timeval_to_string(const timeval& t);
/// Milliseconds from a to b.
int64_t timeval_diff_ms(const timeval& a, const timeval& b);
/// Difference between local time and GMT in seconds, computed once at start-up (before any
/// thread reads it).
inline int64_t gmtoffset = 0;
/// The current time plus the process-wide `gmtoffset`; also stored through out when given.
time_t utc_time(time_t* out = nullptr);

/// One component of a partially specified moment.
struct TmField {
    bool specified = false;
    int value = 0;  ///< in the units of struct tm (years since 1900, months 0-11, Sunday 0)
};
/// A partially specified moment, filled from the configuration's time fields.
struct TmPartial {
    TmField year, month, mday, wday, hour, min;
};
/// True when now lies between start and end compared lexicographically (year, month, day,
/// weekday, hour, minute), each bound on its specified components only.
bool in_absolutetimerange(const struct tm& now, const TmPartial& start, const TmPartial& end);
/// True when now lies in the recurring window: every specified calendar component of start is
/// at most now's and of end at least now's; hour and minute compare as one time of day.
bool in_alltimerange(const struct tm& now, const TmPartial& start, const TmPartial& end);

// ---- FTP and listings ----

/// Permission bits of a 10-character listing mode such as "drwxr-xr-x"; 0 for shorter texts.
int mode_parse(std::string_view s);
/// "h1,h2,h3,h4,p1,p2" for an IPv4 socket address (network byte order).
std::string ftpport_create(const sockaddr_in& address);
/// The IPv4 socket address of a PORT/PASV text of exactly six numbers 0-255, or none.
std::optional<sockaddr_in> ftpport_parse(std::string_view s);
/// HTML fragment linking every ancestor directory of path, starting with the root. Directory
/// names are HTML-escaped.
std::string path_to_url(std::string_view path);

// ---- URL ----

struct Url {
    std::optional<std::string> user;      ///< from the authority part, if any
    std::optional<std::string> password;  ///< present whenever user is
    std::string protocol;                 ///< scheme, lower case
    std::string host;                     ///< lower case, without blanks or control characters
    std::string path;                     ///< starts with "/", fragment removed
    int port = 0;  ///< explicit port, or the scheme's default (0 when it has none)
};
/// Parses "scheme://[user:password@]host[:port][/path]"; none when malformed.
std::optional<Url> url_parse(std::string_view text);
/// "protocol://host:port/path"; the port is always written.
std::string url_create(const Url& url);
/// At most 2047 characters of path, cut at the first "#", blanks and control characters removed.
std::string url_path_fix(std::string_view path);
/// Removes every byte below '!' (blanks and control characters) in place.
void url_strip(std::string& s);
/// 80 for "http", 21 for "ftp" (any case), 0 otherwise.
int protocol_port(std::string_view scheme);
/// The one form of a host name that filters compare: lower case, one trailing dot dropped, an
/// IPv4 address in any numeric form the resolver takes ("0x7f.1", "2130706433") as dotted
/// decimal, and a bracketed IPv6 address in its canonical text, still bracketed.
std::string host_normalise(std::string_view host);
/// The one form of a request path that patterns meet: percent-escapes of unreserved characters
/// (ALPHA DIGIT "-" "." "_" "~") decoded and other escapes in upper-case hexadecimal, in the
/// query too; before the "?", runs of "/" merged and dot segments resolved (RFC 3986 5.2.4),
/// so "/%73ecret/", "//secret/", "/./secret/" and "/a/../secret/" all read "/secret/". For
/// matching only: the request sent on keeps the path it came with.
std::string path_normalise(std::string_view path);

// ---- Base64 ----

/// Base64 (RFC 4648 alphabet, "=" padding) of data.
std::string to64frombits(std::string_view data);
/// "Basic " and the Base64 of "user:password" (each part at most 4095 characters altogether).
std::string basic_credentials(std::string_view user, std::string_view password);
/// Decodes Base64 text into out (replacing its contents). A leading "+ " is skipped; decoding
/// stops at the end, a carriage return or a group holding "=". Returns the number of bytes, or
/// -1 (out left empty) for a malformed group (a character outside the alphabet, "=" in a
/// group's first two places, a short group) or when the result would exceed max_out bytes.
int64_t from64tobits(std::string_view text, std::string& out, size_t max_out);
