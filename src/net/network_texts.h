// Texts of the socket-option, connecting and DNS-cache messages.
#pragma once

namespace network_texts {
// kDefaultRcv and kDefaultSnd each take one int: the buffer size the system reports before
// anything is changed. The arrows only tell, in the text, which direction of traffic each buffer
// serves.
inline constexpr const char* kDefaultRcv =
    "System Default TCP Buffer size for client->filtrella->website %d bytes";
inline constexpr const char* kDefaultSnd =
    "System Default TCP Buffer size for client<-filtrella<-website %d bytes ";
// kRcvBuf and kSndBuf take two ints: the size asked for, then the size the kernel reports
// afterwards. The two can differ, and the log shows both.
inline constexpr const char* kRcvBuf =
    "TCP RCV Buffer size Requested[%d bytes ], Allowed[%d bytes ]";
inline constexpr const char* kSndBuf =
    "TCP SEND Buffer size Requested[%d bytes ], Allowed[%d bytes ]";
inline constexpr const char* kMemory = "Memory allocation: per socket R/W: %d bytes";
// The keepalive texts take one int each. The System Default ones log the value found, and the
// Changed ones log the value set.
inline constexpr const char* kDefaultIdle = "System Default TCP_KEEPIDLE %d seconds";
inline constexpr const char* kDefaultIntvl = "System Default TCP_KEEPINTVL %d seconds";
inline constexpr const char* kDefaultCnt = "System Default TCP_KEEPCNT %d probes";
inline constexpr const char* kChangedIdle = "Changed TCP_KEEPIDLE to %d seconds";
inline constexpr const char* kChangedIntvl = "Changed TCP_KEEPINTVL to %d seconds";
inline constexpr const char* kChangedCnt = "Changed TCP_KEEPCNT to %d probes";
// kSourceBind takes the text of the source address that could not be bound for an outgoing
// connection.
inline constexpr const char* kSourceBind = "failed to bind on %s for outgoing connection";
inline constexpr const char* kConnectError = "%s %s:%s";
// kPollFailed takes a place name, a position int, a description and the error text, in that order.
inline constexpr const char* kPollFailed = "%s: %s poll[%d]: %s";
inline constexpr const char* kConnectFailed = "%s: failed to %s";
// kConnected takes a label, the descriptor as an int, the host text and the port as an int.
inline constexpr const char* kConnected = "%s: successful [fd:%d] to %s:%d";
// kDnsHit and kDnsInsert take the host name and then its address as text; kDnsFailed and
// kDnsPurged take only the host name.
inline constexpr const char* kDnsHit = "DNS: cache: hit: %s -> %s";
inline constexpr const char* kDnsFailed = "DNS: failed: %s";
inline constexpr const char* kDnsInsert = "DNS: cache: insert: %s -> %s";
inline constexpr const char* kDnsPurged = "purged dns: %s";
inline constexpr const char* kInvalidFd = "%s:%d invalid fd:%d";
inline constexpr const char* kPendingError = "%s:%d [%s]";
inline constexpr const char* kSockType = "getsockopt %s";
inline constexpr const char* kNodelay = "[socket TCP_NODELAY retune] %s";
inline constexpr const char* kBlocking = "%s %d: %s";
inline constexpr const char* kUnread = "failed to get unread data:[%d: %s]";
inline constexpr const char* kUnsent = "failed to get unsent data:[%d: %s]";
}  // namespace network_texts

namespace tunnel_texts {
// net_relay fills this with the label "net_proxy", a fixed position and the poll error text.
inline constexpr const char* kPollFailed = "%s:%d poll: %s";
inline constexpr const char* kIdleTimeout = "[IP: %s] tunnel idle for %d seconds, closing it";
// net_relay logs kClientLost and kServerLost both when that side hangs up and when a send to it
// fails.
inline constexpr const char* kClientLost =
    "[IP: %s] active client socket lost while trying to make a connection";
inline constexpr const char* kServerLost =
    "[IP: %s] active outgoing socket lost while trying to make a connection";
inline constexpr const char* kSendFailed = "write: %s net_proxy failed send to: %s";
}  // namespace tunnel_texts

namespace transfer_texts {
// kStart's %lld needs a long long argument, so a byte count of another type must be cast to it.
inline constexpr const char* kStart = "%s:%d %lld bytes from %s to %s";
inline constexpr const char* kSourceClosed =
    "[IP:%s] %s closed while transferring data between sockets";
inline constexpr const char* kReadFailed =
    "[IP:%s] %s %s closed connection while reading from %s %lld bytes unread";
inline constexpr const char* kSendFailed = "write: %s net_transfer failed send to: %s";
inline constexpr const char* kSilent = "[IP:%s] %s silent for %d seconds while transferring data";
inline constexpr const char* kLate = "[IP:%s] %s did not finish its answer within the time limit";
inline constexpr const char* kRequestLate =
    "[IP:%s] %s did not finish its request body within the time limit";
inline constexpr const char* kFailed = "[IP: %s] transfer failed";
// kRate takes a label, the bytes as unsigned long long, the milliseconds as long long and the rate
// as a double.
inline constexpr const char* kRate = "%s: %llu bytes in %lld ms [ %0.4f ] KBps ";
}  // namespace transfer_texts
