// Fuzz target: whatever a virus scanner answers to a stream scan. The first byte is the number
// the command had in its session; the rest is the reply without its terminating NUL. Every
// reply ends in a verdict, and only a well-formed one is taken for clean or infected.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "filters/clamd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 2048) return 0;
    const uint64_t id = data[0];
    std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);
    ClamdReply parsed = clamd_reply_parse(reply, id);
    const std::string_view text = parsed.text;
    if (parsed.verdict == ClamdVerdict::Clean && text != "OK") abort();
    if (parsed.verdict == ClamdVerdict::Infected &&
        (text.size() <= 6 || text.substr(text.size() - 6) != " FOUND" ||
         text.find(' ') != text.size() - 6))
        abort();
    return 0;
}
