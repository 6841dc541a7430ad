// FTP control and data connections: replies read whole (multi-line ones too), commands that
// cannot smuggle a second command, and data connections in passive or active mode that reach
// only the server the control connection talks to.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class Socket;

/// Longest command line sent, CR LF included. A longer one is refused, never cut: a cut line
/// loses its CR LF and the server waits for the rest.
inline constexpr size_t kFtpCommandMax = 1024;
/// Longest reply line read, and most lines of one multi-line reply.
inline constexpr uint64_t kFtpReplyLineMax = 4096;
inline constexpr int kFtpReplyLinesMax = 1000;

/// One reply: its number (-1 when none could be read, 0 for a line that is no reply) and its
/// last line without the line end.
struct FtpReply {
    int code = -1;
    std::string text;
    int kind() const { return code > 0 ? code / 100 : 0; }
};

/// Whether an argument may be put into a command: no CR, LF or NUL.
bool ftp_argument_valid(std::string_view argument);
/// The command line "verb[ argument]\r\n"; empty when the argument is not valid or the line
/// would be longer than kFtpCommandMax.
std::string ftp_command_line(std::string_view verb, std::string_view argument);

/// The control connection of one request: the socket, the time-out, and who asks (for the log).
struct FtpControl {
    Socket* socket = nullptr;
    int timeout = 60;
    std::string client;  ///< the client's address, for messages
    /// Opens a passive data connection to the given port of the server the way the control
    /// connection reached it, when that was not directly (a SOCKS server): the control
    /// connection's peer is then the SOCKS server, not the FTP server.
    std::function<std::unique_ptr<Socket>(int port)> open_data;
    /// Address a direct passive data connection leaves from (network order; 0: any), the one
    /// the network settings chose for the control connection.
    uint32_t source = 0;
};

/// Reads one whole reply, waiting at most the time-out for each line; logs each line.
FtpReply ftp_reply_read(const FtpControl& control);
/// Sends a command; false when it was refused (logged) or could not be written.
bool ftp_send(const FtpControl& control, std::string_view verb, std::string_view argument = {});
/// Sends a command and reads its reply (code -1 when it could not be sent or none came).
FtpReply ftp_command(const FtpControl& control, std::string_view verb,
                     std::string_view argument = {});

/// A data connection opened for a command, and the reply the command had (1xx when it opened).
struct FtpData {
    std::unique_ptr<Socket> socket;  ///< none when no data connection was made
    FtpReply reply;
};
/// Opens a data connection (passive or active) and sends verb and argument on the control
/// connection. Passive mode connects to the port the server names at the control connection's
/// peer address, whatever address the reply names; active mode accepts only a connection from
/// that address.
FtpData ftp_transfer_setup(const FtpControl& control, bool passive, std::string_view verb,
                           std::string_view argument);
/// "h1,h2,h3,h4,p1,p2" for an IPv4 socket address (network byte order).
std::string ftpport_create(const sockaddr_in& address);
/// The IPv4 socket address of a PORT/PASV text of exactly six numbers 0-255, or none.
std::optional<sockaddr_in> ftpport_parse(std::string_view s);
