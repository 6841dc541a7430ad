// A plain HTTP GET this proxy makes for itself (a configuration document named by URL).
#pragma once

#include <string>
#include <string_view>

#include "runtime/result.h"

/// Largest body http_fetch takes.
inline constexpr size_t HTTP_FETCH_MAX = 16 * 1024 * 1024;

/// The body of a 200 answer to a GET of url (http only), read within timeout seconds in all;
/// any failure fails with the reason.
Result<std::string> http_fetch(std::string_view url, int timeout);
