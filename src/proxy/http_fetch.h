// A plain HTTP GET this proxy makes for itself (a configuration document named by URL).
#pragma once

#include <optional>
#include <string>
#include <string_view>

/// Largest body http_fetch takes.
inline constexpr size_t HTTP_FETCH_MAX = 16 * 1024 * 1024;

/// The body of a 200 answer to a GET of url (http only), read within timeout seconds in all;
/// none on any failure, with the reason in *error when given.
std::optional<std::string> http_fetch(std::string_view url, int timeout,
                                      std::string* error = nullptr);
