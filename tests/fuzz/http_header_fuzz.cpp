// Fuzzes request and response header parsing, the block reader and regeneration.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/connection.h"
#include "http/header.h"

// Each input is read as a header block by the client-side and server-side readers, then parsed as
// a request and as a response, and whatever parses is regenerated. Any broken bound stops the run
// with a trap.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (int side : {SIDE_CLIENT, SIDE_SERVER}) {
        HeaderReader reader(side);
        std::size_t used = 0;
        while (used < text.size() && reader.state() == HeaderReader::State::More) {
            // Feeding 97 bytes at a time puts slice edges at odd places inside lines. A zero
            // return ends the loop, so a reader that takes nothing cannot spin forever.
            std::size_t took = reader.feed(text.substr(used, 97));
            if (took == 0) break;
            used += took;
        }
        if (reader.block().size() > HTTP_HEADER_BLOCK_MAX) __builtin_trap();
    }
    // The connection is made once and released from its owner, so one object serves every input in
    // the run.
    static ClientConnection* connection = connection_new().release();
    std::string out;
    if (auto request = http_header_parse_request(text)) {
        for (int kind : {HEADER_TO_SERVER, HEADER_TO_PARENT}) {
            out.clear();
            header_generate(out, *request, *connection, kind);
            if (out.find('\0') != std::string::npos) __builtin_trap();
        }
        if (request->url.size() > HTTP_URL_MAX) __builtin_trap();
    }
    if (auto response = http_header_parse_response(text)) {
        out.clear();
        header_generate(out, *response, *connection, HEADER_TO_CLIENT);
    }
    (void)header_dump_masked(text);
    return 0;
}
