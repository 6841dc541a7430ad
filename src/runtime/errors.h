// Names and descriptions of error numbers, as the logs print them.
#pragma once

/// "NAME: description" for an error number; "" for 0 and "OK" for numbers without an entry.
const char* wsa_strerror(int code);
