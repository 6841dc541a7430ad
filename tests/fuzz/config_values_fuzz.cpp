// Fuzz target: every configuration value parser on arbitrary text, which must either give a
// value or refuse it with ConfigError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/section.h"

namespace {

template <typename F>
void refused_or_parsed(F f) {
    try {
        f();
    } catch (const ConfigError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    refused_or_parsed([&] { string_to_int(text); });
    refused_or_parsed([&] { string_to_uint(text); });
    refused_or_parsed([&] { string_to_double(text); });
    refused_or_parsed([&] { string_to_filesize(text); });
    refused_or_parsed([&] { string_to_longfilesize(text); });
    refused_or_parsed([&] { address_to_int(text); });
    refused_or_parsed([&] {
        IpRangeList list(text);
        list.has("10.0.0.1");
    });
    refused_or_parsed([&] {
        PortRangeList list(text);
        list.has(443);
    });
    refused_or_parsed([&] { Couple pair(text); });
    IpRangeList("10.0.0.0-10.255.255.255").has(text);
    return 0;
}
