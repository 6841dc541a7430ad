// ICP (RFC 2186): the packet layout, the answer this proxy gives to a peer's query, and the
// datagram transport the query round and the ICP server share.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

/// Opcodes (icp_opcode_name gives their texts).
enum : uint8_t {
    ICP_OP_INVALID = 0,
    ICP_OP_QUERY = 1,
    ICP_OP_HIT = 2,
    ICP_OP_MISS = 3,
    ICP_OP_ERR = 4,
    ICP_OP_SECHO = 10,
    ICP_OP_DECHO = 11,
    ICP_OP_MISS_NOFETCH = 21,
    ICP_OP_DENIED = 22,
    ICP_OP_HIT_OBJ = 23,
};
/// The version this proxy sends: RFC 2186's. Version 3 is the older Harvest variant, on which
/// squid takes another path (and a squid 5 parent dies on the request that follows a HIT).
inline constexpr uint8_t ICP_VERSION = 2;
/// Bytes of the fixed header; shorter packets are refused.
inline constexpr size_t ICP_HEADER_SIZE = 20;
/// Largest packet read or written.
inline constexpr size_t ICP_PACKET_MAX = 65546;

/// One packet, header fields in host byte order. `payload` holds the bytes after the header,
/// as received: the length field of a received packet is not trusted, the datagram's size is.
struct IcpPacket {
    uint8_t opcode = ICP_OP_INVALID;
    uint8_t version = ICP_VERSION;
    uint16_t length = 0;  ///< as the sender wrote it (rebuilt on output)
    uint32_t request_number = 0;
    uint32_t options = 0;
    uint32_t option_data = 0;
    uint32_t sender = 0;  ///< sender host address, network byte order
    std::string payload;
};

/// The text of an opcode: "ICP_OP_QUERY", ..., "ICP_OP_UNKNOWN" for numbers not in the protocol.
const char* icp_opcode_name(unsigned opcode);
/// The packet in a datagram; none when it is shorter than the header.
std::optional<IcpPacket> icp_packet_parse(std::span<const uint8_t> datagram);
/// The bytes of a packet; the length field is the real size. None when the packet would exceed
/// what fits in the 16-bit length field.
std::optional<std::string> icp_packet_build(const IcpPacket& packet);
/// A query for url: requester address (network byte order) and the URL with its zero byte.
IcpPacket icp_query_make(uint32_t request_number, uint32_t sender, uint32_t requester,
                         std::string_view url);
/// The URL of a reply: the payload up to its first zero byte (the whole payload when it has
/// none).
std::string_view icp_reply_url(const IcpPacket& reply);

/// What the ICP server does with a datagram.
enum class IcpVerdict {
    Hit,         ///< a query for an object this proxy holds
    Miss,        ///< a query for one it does not hold
    TooShort,    ///< shorter than the header: dropped
    NotQuery,    ///< any other opcode: dropped, so that two proxies never answer each other
    NoPayload,   ///< a query without a terminated URL after the requester address
    InvalidUrl,  ///< a query whose URL does not parse
};
/// The server's decision on a datagram and the reply to send (none: send nothing).
struct IcpAnswer {
    IcpVerdict verdict = IcpVerdict::TooShort;
    std::string url;  ///< the query's URL, normalised (Hit and Miss)
    std::optional<std::string> reply;
};
/// Whether the cache holds an object for a normalised URL.
using IcpExists = std::function<bool(std::string_view url)>;
/// Answers one received datagram. The reply is built afresh from the received header and
/// payload: version, request number and sender address echo the query, the length is the
/// reply's own, and HIT or MISS carries the query's URL as it was received.
IcpAnswer icp_answer(std::span<const uint8_t> datagram, const IcpExists& exists);

/// A UDP socket; `port` 0 binds any port; `address` (network byte order) INADDR_ANY for every
/// address. -1 on failure.
int icp_socket_open(uint32_t address, int port);
/// Sends a packet; false when it could not be built or sent whole.
bool icp_packet_send(int fd, const sockaddr_in& address, const IcpPacket& packet);
/// Receives one datagram into buffer (at least ICP_PACKET_MAX bytes); its size, or -1.
ssize_t icp_datagram_receive(int fd, sockaddr_in& address, std::span<uint8_t> buffer);
/// A request number nobody can predict, safe to draw from any thread.
uint32_t icp_request_number();
