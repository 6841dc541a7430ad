// URLs: the URL record's parser and printer, the one form of hosts and paths that patterns meet,
// and form encoding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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
/// The URL text with the password of a "user:password@" part written as "*", for the log.
std::string url_hide_password(std::string_view text);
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

/// Form-encoded copy of at most n characters of s: blank -> "+", "+,-./", digits, letters and
/// bytes 128-255 copied, everything else "%xx" (lower-case hexadecimal).
std::string url_encode(std::string_view s, size_t n);
/// Decoded copy of at most n characters of s: "+" -> blank, "%" and up to two hexadecimal
/// digits -> that byte (0 when no digit follows), a "%" at the very end copied. The result may
/// hold CR, LF or NUL: callers putting it into headers or logs refuse or strip them.
std::string url_decode(std::string_view s, size_t n);
