// Texts of the clamd client: reaching the scanner, its replies and the pool of idle connections.
#pragma once

namespace clamd_texts {
// The local form takes only the socket path and the TCP form takes the host and then the port,
// matching the split that ClamdTarget::local() makes on a leading "/".
inline constexpr const char* kNotListeningLocal =
    "ClamAV: Please Verify that ClamAV is listening on %s";
inline constexpr const char* kNotListeningTcp =
    "ClamAV: Please Verify that ClamAV is listening on %s:%d";
// Each of these two takes one string, and the texts differ only in whether a pooled or a new
// connection is used.
inline constexpr const char* kPoolFound = "%s clam connection found in pool";
inline constexpr const char* kNewConnection = "%s new clam connection";
inline constexpr const char* kWriteFailed = "ClamAV: Please Verify the Socket Write Permissions";
inline constexpr const char* kReadFailed = "ClamAV: Please Verify the Socket Read Permissions";
// Logged when a pooled connection turns out to have been closed while idle, just before clamd_scan
// makes its single further attempt.
inline constexpr const char* kStale =
    "ClamAV: the scanner had closed the idle connection; scanning again on a new one";
inline constexpr const char* kTimedOut = "ClamAV: no verdict within %d seconds";
inline constexpr const char* kResponse = "ClamAV response: %s";

inline constexpr const char* kPoolAdd = "clamav: stream pool size: %d";
inline constexpr const char* kPoolFind = "clamav: clamav pool size: %d";
// The first number is how many connections were closed and the second how many were idle before
// clean ran.
inline constexpr const char* kPoolRemoved = "ClamAV: removed %u of %u idle connections";
}  // namespace clamd_texts
