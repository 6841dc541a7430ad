// Fuzz target: any datagram a peer sends. The server's answer is checked against what the
// protocol allows: nothing for a non-query or a short packet, and a reply whose length field
// is its own size and whose request number echoes the datagram's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "upstream/icp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > ICP_PACKET_MAX) return 0;
    std::span<const uint8_t> datagram(data, size);
    IcpAnswer answer =
        icp_answer(datagram, [](std::string_view url) { return url.size() % 2 == 0; });
    if (answer.reply) {
        const std::string& reply = *answer.reply;
        if (size < ICP_HEADER_SIZE || data[0] != ICP_OP_QUERY) abort();
        auto length = static_cast<size_t>((static_cast<uint8_t>(reply[2]) << 8) |
                                          static_cast<uint8_t>(reply[3]));
        if (length != reply.size() || reply.size() > size) abort();
        if (std::string_view(reply).substr(4, 4) !=
            std::string_view(reinterpret_cast<const char*>(data) + 4, 4))
            abort();
    }
    std::optional<IcpPacket> packet = icp_packet_parse(datagram);
    if (packet) {
        icp_opcode_name(packet->opcode);
        icp_reply_url(*packet);
        std::optional<std::string> again = icp_packet_build(*packet);
        if (!again || again->size() != size) abort();
    }
    return 0;
}
