// Fuzzes the URL parser, the path normaliser and the form coding with arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/ftp_control.h"
#include "runtime/url.h"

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
    // A normalised path is never longer; before its query it holds no empty segment, and an
    // absolute one no dot segment.
    const std::string path = path_normalise(text);
    if (path.size() > size) abort();
    const std::string_view before_query = std::string_view(path).substr(0, path.find('?'));
    if (before_query.find("//") != std::string_view::npos) abort();
    if (before_query.starts_with("/") &&
        (before_query.find("/./") != std::string_view::npos ||
         before_query.find("/../") != std::string_view::npos || before_query.ends_with("/.") ||
         before_query.ends_with("/..")))
        abort();
    std::string decoded = url_decode(text, size);
    if (decoded.size() > size) abort();
    (void)url_encode(text, size);
    (void)ftpport_parse(text);
    return 0;
}
