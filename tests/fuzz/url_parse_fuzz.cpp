// Fuzzes the URL parser and the form coding with arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/misc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto url = url_parse(text)) {
        for (char c : url->host)
            if (static_cast<unsigned char>(c) < '!' || (c >= 'A' && c <= 'Z')) abort();
        if (url->path.empty() || url->path[0] != '/' || url->path.size() > 2047) abort();
        if (url->port < 0 || url->port > 65535) abort();
        if (url->user.has_value() != url->password.has_value()) abort();
        if (url->user && (url->user->size() > 128 || url->password->size() > 128)) abort();
        (void)url_create(*url);
    }
    std::string decoded = url_decode(text, size);
    if (decoded.size() > size) abort();
    (void)url_encode(text, size);
    (void)ftpport_parse(text);
    return 0;
}
