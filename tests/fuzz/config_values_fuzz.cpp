// Fuzz target: every configuration value parser on arbitrary text, which must either give a
// value or refuse it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/section.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)string_to_int(text);
    (void)string_to_uint(text);
    (void)string_to_double(text);
    (void)string_to_filesize(text);
    (void)string_to_longfilesize(text);
    (void)address_to_int(text);
    if (IpRangeList list; list.parse(text)) list.has("10.0.0.1");
    if (PortRangeList list; list.parse(text)) list.has(443);
    (void)Couple::parse(text);
    IpRangeList wide;
    if (wide.parse("10.0.0.0-10.255.255.255")) wide.has(text);
    return 0;
}
