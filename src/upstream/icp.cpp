// ICP (RFC 2186): the packet layout, the answer this proxy gives to a peer's query, and the
// datagram transport the query round and the ICP server share.
#include "upstream/icp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "runtime/url.h"
#include "upstream/icp_texts.h"

namespace {

uint32_t read32(const uint8_t* p) {
    uint32_t value;
    std::memcpy(&value, p, 4);
    return ntohl(value);
}

void append32(std::string& out, uint32_t value) {
    value = htonl(value);
    out.append(reinterpret_cast<const char*>(&value), 4);
}

/// The query's URL: after the 4-byte requester address, up to its zero byte; none when the
/// payload holds no terminated URL.
std::optional<std::string_view> query_url(const IcpPacket& query) {
    if (query.payload.size() <= 4) return std::nullopt;
    std::string_view rest = std::string_view(query.payload).substr(4);
    size_t end = rest.find('\0');
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    return rest.substr(0, end);
}

/// A reply to query with opcode and payload; the header's other fields echo the query. The
/// query's options ask for things (RTT figures, objects in the reply) this proxy does not
/// give, so the reply claims none.
std::optional<std::string> reply_make(const IcpPacket& query, uint8_t opcode, std::string payload) {
    IcpPacket reply;
    reply.opcode = opcode;
    reply.version = query.version;
    reply.request_number = query.request_number;
    reply.sender = query.sender;
    reply.payload = std::move(payload);
    return icp_packet_build(reply);
}

}  // namespace

const char* icp_opcode_name(unsigned opcode) {
    switch (opcode) {
        case ICP_OP_INVALID:
        case ICP_OP_QUERY:
        case ICP_OP_HIT:
        case ICP_OP_MISS:
        case ICP_OP_ERR:
            return icp_texts::kOpcodeNames[opcode];
        case ICP_OP_SECHO:
        case ICP_OP_DECHO:
            return icp_texts::kOpcodeNames[opcode - ICP_OP_SECHO + 5];
        case ICP_OP_MISS_NOFETCH:
        case ICP_OP_DENIED:
        case ICP_OP_HIT_OBJ:
            return icp_texts::kOpcodeNames[opcode - ICP_OP_MISS_NOFETCH + 7];
        default:
            return icp_texts::kOpcodeUnknown;
    }
}

std::optional<IcpPacket> icp_packet_parse(std::span<const uint8_t> datagram) {
    if (datagram.size() < ICP_HEADER_SIZE) return std::nullopt;
    const uint8_t* p = datagram.data();
    IcpPacket packet;
    packet.opcode = p[0];
    packet.version = p[1];
    packet.length = static_cast<uint16_t>((p[2] << 8) | p[3]);
    packet.request_number = read32(p + 4);
    packet.options = read32(p + 8);
    packet.option_data = read32(p + 12);
    std::memcpy(&packet.sender, p + 16, 4);
    packet.payload.assign(reinterpret_cast<const char*>(p + ICP_HEADER_SIZE),
                          datagram.size() - ICP_HEADER_SIZE);
    return packet;
}

std::optional<std::string> icp_packet_build(const IcpPacket& packet) {
    const size_t length = ICP_HEADER_SIZE + packet.payload.size();
    if (length > UINT16_MAX) return std::nullopt;
    std::string out;
    out.reserve(length);
    out.push_back(static_cast<char>(packet.opcode));
    out.push_back(static_cast<char>(packet.version));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xff));
    append32(out, packet.request_number);
    append32(out, packet.options);
    append32(out, packet.option_data);
    out.append(reinterpret_cast<const char*>(&packet.sender), 4);
    out += packet.payload;
    return out;
}

IcpPacket icp_query_make(uint32_t request_number, uint32_t sender, uint32_t requester,
                         std::string_view url) {
    IcpPacket query;
    query.opcode = ICP_OP_QUERY;
    query.version = ICP_VERSION;
    query.request_number = request_number;
    query.sender = sender;
    query.payload.append(reinterpret_cast<const char*>(&requester), 4);
    query.payload.append(url);
    query.payload.push_back('\0');
    query.length = static_cast<uint16_t>(ICP_HEADER_SIZE + query.payload.size());
    return query;
}

std::string_view icp_reply_url(const IcpPacket& reply) {
    std::string_view payload(reply.payload);
    return payload.substr(0, payload.find('\0'));
}

IcpAnswer icp_answer(std::span<const uint8_t> datagram, const IcpExists& exists) {
    IcpAnswer answer;
    std::optional<IcpPacket> query = icp_packet_parse(datagram);
    if (!query) return answer;
    if (query->opcode != ICP_OP_QUERY) {
        answer.verdict = IcpVerdict::NotQuery;
        return answer;
    }
    std::optional<std::string_view> url = query_url(*query);
    std::optional<Url> parsed;
    if (url) parsed = url_parse(*url);
    if (!parsed) {
        answer.verdict = url ? IcpVerdict::InvalidUrl : IcpVerdict::NoPayload;
        answer.reply = reply_make(*query, ICP_OP_INVALID, "");
        return answer;
    }
    answer.url = url_create(*parsed);
    const bool hit = exists && exists(answer.url);
    answer.verdict = hit ? IcpVerdict::Hit : IcpVerdict::Miss;
    // The peer finds its pending request by the URL it sent: echo it byte for byte.
    std::string payload(*url);
    payload.push_back('\0');
    answer.reply = reply_make(*query, hit ? ICP_OP_HIT : ICP_OP_MISS, std::move(payload));
    return answer;
}

int icp_socket_open(uint32_t address, int port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address;
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool icp_packet_send(int fd, const sockaddr_in& address, const IcpPacket& packet) {
    std::optional<std::string> bytes = icp_packet_build(packet);
    if (!bytes) return false;
    ssize_t sent = sendto(fd, bytes->data(), bytes->size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return sent == static_cast<ssize_t>(bytes->size());
}

ssize_t icp_datagram_receive(int fd, sockaddr_in& address, std::span<uint8_t> buffer) {
    socklen_t length = sizeof address;
    ssize_t got;
    do {
        length = sizeof address;
        got = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&address),
                       &length);
    } while (got < 0 && errno == EINTR);
    if (got >= 0 && (length != sizeof address || address.sin_family != AF_INET)) return -1;
    return got;
}

uint32_t icp_request_number() {
    uint32_t number = 0;
    // The kernel's generator is safe from any thread and cannot be predicted by a peer that
    // would forge answers; it does not block once the system has booted.
    ssize_t got;
    do {
        got = getrandom(&number, sizeof number, 0);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof number)) return number;
    thread_local std::random_device device;
    return static_cast<uint32_t>(device());
}
