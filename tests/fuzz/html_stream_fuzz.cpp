// Fuzzes the HTML stream parser: any bytes make a tree, and cutting the page into pieces (sizes
// taken from the first input byte) never changes the tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/html_stream.h"

namespace {

std::string outline(const HtmlStream& stream) {
    std::string out;
    htmlstream_walk(stream.root(), [&](const HtmlStreamNode& node, int depth) {
        out += std::to_string(depth);
        if (node.tag) {
            out += "<" + node.tag->name;
            for (const auto& a : node.tag->attributes) out += "|" + a.name + "=" + a.value;
        } else {
            out += "'" + node.text;
        }
        out += '\n';
    });
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 100000) return 0;
    const size_t piece = data[0] % 16 + 1;
    std::string_view page(reinterpret_cast<const char*>(data) + 1, size - 1);

    HtmlStream whole;
    whole.add(page);
    whole.flush();

    HtmlStream pieces;
    for (size_t at = 0; at < page.size(); at += piece) pieces.add(page.substr(at, piece));
    pieces.flush();

    if (outline(whole) != outline(pieces)) std::abort();
    return 0;
}
