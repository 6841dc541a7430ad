// URL commands: instructions for one request given as labels in front of the host name, such as
// "xx--bypass[fk].xx--headers.example.org". The labels are taken out of the request before the
// server sees it, and they follow the user from page to page through the Referer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ClientConnection;

/// One command label: a name and an optional options text.
struct UrlCommand {
    std::string name;
    std::string options;
    bool has_options = false;  ///< "xx--bypass[]." has empty options, "xx--bypass." none
};
using UrlCommandList = std::vector<UrlCommand>;

/// `bypass_mask` bits: the filters a request skips. The letters of the "bypass" command set
/// them (bypass_check); an access entry may grant some for every request it admits.
enum : uint32_t {
    BYPASS_URL_FILTER = 0x1,
    BYPASS_HEADER = 0x2,
    BYPASS_MIME = 0x4,
    BYPASS_REDIRECT = 0x8,
    BYPASS_COOKIE = 0x10,
    BYPASS_REWRITE = 0x20,
    BYPASS_FORWARD = 0x80,  ///< sent direct whatever the forwarding rules say
    BYPASS_KEYWORD = 0x100,
    BYPASS_DNSBL = 0x200,
    BYPASS_ANTIVIRUS = 0x800,
    BYPASS_URLBL = 0x2000,  ///< no letter sets it
};

/// Most labels taken from one text: enough for any real use, and a bound for a hostile one.
inline constexpr size_t URL_COMMAND_MAX = 16;
/// Longest URL a redirect carrying commands may have; a longer one goes out without them.
inline constexpr size_t URL_COMMAND_URL_MAX = 4095;

/// Takes the leading command labels out of `text` and returns them in order. A label is "xx--"
/// (any case), the name, optional options in square brackets, and a "."; parsing stops at the
/// first text that is not a whole label, which is left in place.
UrlCommandList url_command_parse(std::string& text);
/// The first command of that name (any case), or none.
const UrlCommand* url_command_find(const UrlCommandList& list, std::string_view name);
/// The label text of a list: "xx--name[options]." or "xx--name." for each command.
std::string url_command_create(const UrlCommandList& list);
/// Logs each command at the URL-commands level.
void url_command_log(const UrlCommandList& list);
/// Takes the request's commands out of its host (the request line, else the Host header, else
/// the first path segment) and the Referer's out of the Referer. A request without commands of
/// its own adopts the Referer's, or, for a GET, keeps them for the redirect that
/// url_command_check sends once the client's rights are known.
void url_command_extract(ClientConnection& connection);

enum class UrlCommandCheck { Continue, Redirected };
/// Once the admitting access entry is known: without the URL-command right every command is
/// dropped unheard; with it, a GET whose commands came only through the Referer is redirected to
/// its own URL with them in front of the host (Location "scheme://labels host:port path").
UrlCommandCheck url_command_check(ClientConnection& connection);
/// `url` (a redirect's Location) with the request's command labels in front of its host; a
/// path or relative URL is made absolute against the request first.
std::string url_command_add(const ClientConnection& connection, std::string_view url);
/// Applies the "bypass" command to the request's bypass_mask, when the access entry allows it.
void bypass_check(ClientConnection& connection);
