// Texts of the listening, accepting and connection-cap messages.
#pragma once

namespace listener_texts {
// The formats are printf-style: each %d takes an int, each %s a C string, %lld a long long and
// %llu an unsigned long long, so 64-bit counters must be passed as those exact types to match.
inline constexpr const char* kSomaxconn = "default system somaxconn: %d";
inline constexpr const char* kListenQueue = "listen queue: %d";
inline constexpr const char* kListening = "listening on %s:%d";
inline constexpr const char* kBindFailed = "failed to bind to %s:%d";
inline constexpr const char* kListenClosed = "no longer listening on %s:%d";
inline constexpr const char* kListenKept =
    "no configured address could be listened on: the listeners stay as they were";
// The first %s of each system message is the failing call's text for the error number that
// precedes it, and the second %s names the place that failed.
inline constexpr const char* kAcceptFailed =
    "[system: accept:%d:%s], in %s, failed to accept a new connection";
inline constexpr const char* kClientIp = "client ip identification failed";
inline constexpr const char* kGetsockname =
    "[system: getsockname:%d:%s], in %s, problem in accepting a new connection";
inline constexpr const char* kInterfaceIp = "interface ip identification failed";
inline constexpr const char* kOutOfDescriptors =
    "out of file descriptors with %lld client connections open: accepting rests until one ends";
inline constexpr const char* kAcceptResumed =
    "accepting again; %llu waiting clients were closed while descriptors ran out";
inline constexpr const char* kLimits =
    "client connections limited to %lld in total and %lld per client address";
// Both refusal formats take the client address first, then the connections already open, then how
// many refusals happened since the previous such message.
inline constexpr const char* kRefusedTotal =
    "[IP:%s] connection refused: %lld client connections open already (%llu refused since the "
    "last message)";
inline constexpr const char* kRefusedAddress =
    "[IP:%s] connection refused: %lld connections open from this address already (%llu refused "
    "since the last message)";
}  // namespace listener_texts
