// Shared helpers: strings, arrays, URLs, time windows, encodings and system-call wrappers.
#pragma once

#include <string>
#include <string_view>

/// "NAME: description" for an error number; "" for 0 and "OK" for numbers without an entry.
const char* wsa_strerror(int code);
