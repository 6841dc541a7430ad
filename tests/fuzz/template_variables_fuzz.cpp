// Fuzz target: variable substitution in a page of the proxy's own, with and without HTML
// escaping, over values that hold markup.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "config/section.h"
#include "net/filebuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::map<std::string, std::string> variables = {
        {"URL", "http://example.test/<script>\"'&"},
        {"REASON", "a reason"},
        {"EMPTY", ""},
        {"CLIENT[host]", "example.test"},
    };
    for (bool html : {false, true}) {
        Filebuf page;
        page.add(std::string_view(reinterpret_cast<const char*>(data), size));
        variables_parse(variables, page, html);
    }
    return 0;
}
