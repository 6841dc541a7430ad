// The parts of a web-interface request the pages work from: the form arguments, the login
// cookie, whether the referring page is the interface's own, and the file names the load and
// save pages may use. Pure functions over texts, so they are tested without a connection.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// The arguments of one page, by name. A missing argument reads as the empty text.
class CGIMap {
public:
    CGIMap() = default;
    /// The arguments of a query or form body.
    explicit CGIMap(std::string_view text) { parse(text); }
    /// Adds the arguments of "a=1&b=2": the last "=" of a piece splits name from value, both are
    /// URL-decoded, a later argument replaces an earlier one of the same name, and a piece
    /// without "=" is no argument.
    void parse(std::string_view text);
    /// The value, or the empty text when the argument is absent.
    const std::string& get(const std::string& name) const;
    bool has(const std::string& name) const { return values_.contains(name); }
    void set(const std::string& name, std::string value) { values_[name] = std::move(value); }
    bool empty() const { return values_.empty(); }
    /// The names joined with "&", for the debug log: values may be passwords.
    std::string names() const;

private:
    std::map<std::string, std::string> values_;
};

/// A page's path and query, with the interface host's own segment taken off ("/x" for
/// "/filtrella.cfg/x" in origin form); `bare` for "/filtrella.cfg" with no "/" after it. An empty
/// path is "/".
struct InterfacePath {
    std::string path;
    std::string query;
    bool bare = false;
};
InterfacePath interface_path(std::string_view request_path, bool origin_form);

/// The value of the cookie `name` in Cookie header values; none when no value holds it.
std::optional<std::string> cookie_find(const std::vector<std::string>& cookie_values,
                                       std::string_view name);

/// Whether a page with this Origin (when given) or else this Referer comes from the interface:
/// "http://filtrella.cfg" on port 80, or "http://<proxy host>" on the port the request came in
/// on (a port is ":port", or none for 80), followed by "/" (a Referer) or nothing (an Origin);
/// names compared ignoring case.
bool interface_referer_valid(const std::optional<std::string>& origin,
                             const std::optional<std::string>& referer, std::string_view proxy_host,
                             unsigned request_port);

/// The user and password of an "Authorization: Basic" value.
struct BasicLogin {
    std::string user;
    std::string password;
};
/// The login an Authorization value carries; none for another scheme or a value that does not
/// decode to "user:password".
std::optional<BasicLogin> basic_login_parse(std::string_view authorization);

/// The path the load and save pages use for `name`: a plain file name, or a path whose folder
/// is exactly the configuration file's folder. None for anything else (other folders, "..",
/// control bytes, URLs), so a page can never read or write outside that folder.
std::optional<std::string> config_path_confined(std::string_view name, std::string_view configfile);

/// Query-string form of a value: everything but letters, digits and "-._~" as "%XX".
std::string query_encode(std::string_view value);
