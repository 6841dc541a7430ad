// MD5 text digests (RFC 1321).
#pragma once

#include <string>
#include <string_view>

/// The MD5 digest of s as 32 lower-case hexadecimal digits.
std::string md5_string(std::string_view s);
