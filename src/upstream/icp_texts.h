// Texts of ICP: the query round, the server and the packets.
#pragma once

namespace icp_texts {
inline constexpr const char* kOpcodeNames[] = {
    "ICP_OP_INVALID", "ICP_OP_QUERY", "ICP_OP_HIT",          "ICP_OP_MISS",   "ICP_OP_ERR",
    "ICP_OP_SECHO",   "ICP_OP_DECHO", "ICP_OP_MISS_NOFETCH", "ICP_OP_DENIED", "ICP_OP_HIT_OBJ"};
inline constexpr const char* kOpcodeUnknown = "ICP_OP_UNKNOWN";
inline constexpr const char* kTooShort = "ICP packet too short";
// The query round.
inline constexpr const char* kResponseOpcode = "[IP:%s] response opcode from %s:%d: %s";
inline constexpr const char* kUnknownNumber = "[IP:%s] received unknown ICP response number";
inline constexpr const char* kReceiveFailed = "[IP:%s] failed to receive ICP packet";
inline constexpr const char* kNoResponse = "[IP:%s] no ICP response received from %s";
// The server.
inline constexpr const char* kThreadFailed = "failed to start ICP thread";
inline constexpr const char* kListening = "network: listening on port *:%d";
inline constexpr const char* kListeningOn = "network: listening on port %s:%d";
inline constexpr const char* kUnhandledOpcode = "unhandled ICP opcode: %s";
inline constexpr const char* kHit = "hit: %s";
inline constexpr const char* kMiss = "miss: %s";
inline constexpr const char* kNoPayload = "received ICP QUERY with no payload";
inline constexpr const char* kInvalidUrl = "received invalid URL in query";
inline constexpr const char* kUnlistedPeer =
    "ICP packet from %s:%d, which is no configured peer, dropped (%llu more since the last "
    "message)";
/// Follows a line about a datagram when lines of its kind were dropped since the last one.
inline constexpr const char* kLinesDropped =
    "%llu more ICP lines like the one before dropped since it was last logged";
}  // namespace icp_texts
