// Texts of the FTP control and data connections.
#pragma once

namespace ftp_control_texts {
inline constexpr const char* kServerResponse = "FTP: server response: %s";
inline constexpr const char* kCommandRefused =
    "ftp: [IP:%s] refused a command with a line break, a NUL or too long: %s";
inline constexpr const char* kForeignData =
    "ftp: [IP:%s] refused a data connection from %s: not the server's address";
}  // namespace ftp_control_texts
