// Base64 coding (RFC 4648) and Basic credentials.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// Base64 (RFC 4648 alphabet, "=" padding) of data.
std::string to64frombits(std::string_view data);
/// "Basic " and the Base64 of "user:password" (each part at most 4095 characters altogether).
std::string basic_credentials(std::string_view user, std::string_view password);
/// Decodes Base64 text into out (replacing its contents). A leading "+ " is skipped; decoding
/// stops at the end, a carriage return or a group holding "=". Returns the number of bytes, or
/// -1 (out left empty) for a malformed group (a character outside the alphabet, "=" in a
/// group's first two places, a short group) or when the result would exceed max_out bytes.
int64_t from64tobits(std::string_view text, std::string& out, size_t max_out);
