// Texts of the server pool's log messages and web table.
#pragma once

namespace serverpool_texts {
// Arguments are the owner word, protocol, user (masked by the caller), host and port. The password
// is never an argument: its place holds a fixed asterisk.
inline constexpr const char* kHit = "Connection Pool: hit[%s]: %s://%s:*@%s:%d";
inline constexpr const char* kMiss = "Connection Pool: miss[%s]: %s://%s:*@%s:%d";
// Takes the owner word, then the owner as a signed int, so the common owner 0xFFFFFFFF prints as
// -1.
inline constexpr const char* kAdding = "adding %s socket [%d] to pool: %s:%d";
// Takes size, protocol, masked user, masked password, host and port, in that order.
inline constexpr const char* kInadequate =
    "Connection Pool: size:%d is inadequate, users accessing %s://%s:%s@%s:%d could report "
    "problems, consider increasing this, else reduce Connection Pool Timeout";
inline constexpr const char* kDeleted = "connection pool: deleted: %d of %d connections";
inline constexpr const char* kFlushing =
    "flushing outbound connections, attempting to free resources";
inline constexpr const char* kDead = "server pool returned an unusable socket";

/// What stands for a URL user or password in the log.
inline constexpr const char* kMasked = "***";

inline constexpr const char* kTableStart = "<table class=\"list\">\n";
// The title spans four columns to match the four cells of kTableHead and kTableRow.
inline constexpr const char* kTableTitle =
    "<tr class=\"listhead\"><td colspan=\"4\" align=\"center\"><b>Server pool</b></td></tr>\n";
inline constexpr const char* kTableHead =
    "<tr class=\"listhead\"><td>Owner</td><td>Server</td><td>User</td><td>Idle</td></tr>\n";
inline constexpr const char* kTableRow =
    "<tr class=\"%s\"><td>%s</td><td>%s://%s:%d</td><td>%s</td><td>%d</td></tr>\n";
inline constexpr const char* kTableEnd = "</table>\n";
}  // namespace serverpool_texts
