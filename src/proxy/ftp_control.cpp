// FTP control and data connections.
#include "proxy/ftp_control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include "logging/log.h"
#include "net/network.h"
#include "net/socket.h"
#include "process/threads.h"
#include "proxy/ftp_control_texts.h"
#include "runtime/compat.h"
#include "runtime/options.h"

namespace texts = ftp_control_texts;

namespace {

// Compares with '0' and '9' directly, so the result does not depend on the locale or on whether
// char is signed.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

/// The reply number a line starts with ("ddd " or "ddd-" or "ddd"), or 0.
int line_code(std::string_view line) {
    // For example, "227 Entering" and "230-Welcome" give 227 and 230, while "2300" gives 0 because
    // its fourth character is neither a blank nor a dash, and "12" gives 0 because it is too
    // short.
    if (line.size() < 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2])) return 0;
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return 0;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

using Clock = std::chrono::steady_clock;

/// One line without its line end; none when no line came before the deadline or it was too
/// long.
std::optional<std::string> read_line(const FtpControl& control, Clock::time_point deadline) {
    // The buffer is one byte longer than the limit passed to get_line_by; the count returned then
    // shrinks the string to what was actually read.
    std::string line(kFtpReplyLineMax + 1, '\0');
    const int64_t n =
        control.socket->get_line_by({line.data(), line.size()}, deadline, kFtpReplyLineMax);
    if (n <= 0) return std::nullopt;
    line.resize(static_cast<size_t>(n));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (options().loglevel & LOG_DEBUG)
        putlog(LOG_DEBUG | LOG_REQUESTS, texts::kServerResponse, line.c_str());
    return line;
}

// Chooses getpeername or getsockname by the peer flag and accepts only IPv4. An IPv6 control
// connection therefore makes both passive and active setup fail.
std::optional<sockaddr_in> socket_address(int fd, bool peer) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                        : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (rc != 0 || address.sin_family != AF_INET) return std::nullopt;
    return address;
}

/// The port a 227 reply names: the six numbers after its "(" (or after the code when the
/// server leaves the parentheses out).
std::optional<int> passive_port(std::string_view text) {
    // With "227 Entering Passive Mode (192,168,1,2,19,137)", parsing starts after "(" and stops at
    // ")", giving port 19*256+137 = 5001. Without "(", the numbers must begin right after "227 ".
    size_t start = text.find('(');
    start = start == std::string_view::npos ? 4 : start + 1;
    // A reply shorter than four characters has no place to start; exactly four gives an empty
    // piece, which ftpport_parse rejects.
    if (start > text.size()) return std::nullopt;
    size_t end = start;
    while (end < text.size() && (is_digit(text[end]) || text[end] == ',')) ++end;
    std::optional<sockaddr_in> named = ftpport_parse(text.substr(start, end - start));
    if (!named) return std::nullopt;
    // Only the port is kept, in host byte order; the address in the reply is discarded.
    return ntohs(named->sin_port);
}

FtpData passive_setup(const FtpControl& control, std::string_view verb, std::string_view argument) {
    FtpData data;
    data.reply = ftp_command(control, "PASV");
    if (data.reply.code != 227) return data;
    std::optional<int> port = passive_port(data.reply.text);
    // Port 0 cannot be connected to. Code 0 marks the reply as unusable, unlike -1, which means no
    // reply was read.
    if (!port || *port == 0) {
        data.reply.code = 0;
        return data;
    }
    // The address in the reply is the server's word only: a server (or whoever forged its
    // reply) could send the proxy anywhere. The data connection goes where the control one does.
    std::unique_ptr<Socket> socket;
    if (control.open_data) {
        socket = control.open_data(*port);
    } else {
        // Used only when no open_data is set: the control connection then goes straight to the FTP
        // server, so its peer address is the server's.
        std::optional<sockaddr_in> server = socket_address(control.socket->fd(), true);
        if (!server) {
            data.reply.code = 0;
            return data;
        }
        NetConnection connected =
            net_connect(net_ntoa(server->sin_addr), *port, control.source, control.timeout);
        // The descriptor's ownership moves from the NetConnection into the Socket.
        if (connected.fd) socket = std::make_unique<Socket>(connected.fd.release());
    }
    if (!socket) {
        // -1 means the data connection could not be made after the server did answer PASV.
        data.reply.code = -1;
        return data;
    }
    // The command is sent only once the data connection exists. On any non-1xx reply the socket is
    // destroyed on return, and the caller gets only the reply.
    data.reply = ftp_command(control, verb, argument);
    if (data.reply.kind() == 1) data.socket = std::move(socket);
    return data;
}

/// Accepts the server's data connection within the time-out; connections from any other
/// address are refused.
std::unique_ptr<Socket> active_accept(const FtpControl& control, int listener,
                                      const sockaddr_in& server) {
    // At least one second even when the time-out is 0 or negative. This one deadline covers every
    // accept attempt, foreign ones included.
    const auto deadline = Clock::now() + std::chrono::seconds(std::max(control.timeout, 1));
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return nullptr;
        pollfd wait{listener, POLLIN, 0};
        const int rc = thread_poll(&wait, 1, static_cast<int>(left.count()));
        // An interrupted poll is retried; the remaining time is recomputed at the top of the loop.
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return nullptr;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        UniqueFd fd(accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
        // A failed accept is not fatal; waiting goes on until the deadline.
        if (!fd) continue;
        // Only the address is compared, not the port the connection came from.
        if (peer.sin_family == AF_INET && peer.sin_addr.s_addr == server.sin_addr.s_addr)
            return std::make_unique<Socket>(fd.release());
        // The foreign connection is closed when fd goes out of scope, and the loop keeps waiting
        // for the server.
        putlog(LOG_WARNINGS | LOG_SECURITY, texts::kForeignData, control.client.c_str(),
               net_ntoa(peer.sin_addr).c_str());
    }
}

FtpData active_setup(const FtpControl& control, std::string_view verb, std::string_view argument) {
    FtpData data;
    // Code 0 marks the failures that happen before any command is sent.
    data.reply.code = 0;
    std::optional<sockaddr_in> local = socket_address(control.socket->fd(), false);
    std::optional<sockaddr_in> server = socket_address(control.socket->fd(), true);
    if (!local || !server) return data;
    UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = *local;
    // Listens on the same local address as the control connection, with port 0 so that the kernel
    // picks the port; getsockname then reads that port back for PORT.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (!listener || bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener.get(), 1) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return data;
    data.reply = ftp_command(control, "PORT", ftpport_create(address));
    if (data.reply.code != 200) return data;
    data.reply = ftp_command(control, verb, argument);
    // Accepting waits for a 1xx reply; the listener closes when this function returns.
    if (data.reply.kind() != 1) return data;
    data.socket = active_accept(control, listener.get(), *server);
    if (!data.socket) data.reply.code = -1;
    return data;
}

}  // namespace

std::string ftpport_create(const sockaddr_in& address) {
    // s_addr is in network order, so b[0] is the first octet whatever the host's byte order.
    const auto* b = reinterpret_cast<const unsigned char*>(&address.sin_addr.s_addr);
    unsigned port = ntohs(address.sin_port);
    char text[64];
    snprintf(text, sizeof text, "%d,%d,%d,%d,%u,%u", b[0], b[1], b[2], b[3], port >> 8, port & 255);
    return text;
}

std::optional<sockaddr_in> ftpport_parse(std::string_view s) {
    std::array<unsigned, 6> n{};
    size_t count = 0;
    size_t pos = 0;
    while (true) {
        // When no comma is left, find gives npos, which min turns into the end of the text, so the
        // last piece runs to the end.
        size_t end = std::min(s.find(',', pos), s.size());
        std::string_view piece = s.substr(pos, end - pos);
        // Rejects a seventh piece, empty pieces ("1,,2" or a trailing comma) and pieces of over
        // three digits such as "0001".
        if (count == n.size() || piece.empty() || piece.size() > 3) return std::nullopt;
        unsigned value = 0;
        for (char c : piece) {
            if (!is_digit(c)) return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) return std::nullopt;
        n[count++] = value;
        if (end == s.size()) break;
        pos = end + 1;
    }
    if (count != n.size()) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // At most 255*256+255 = 65535, so the value fits in 16 bits.
    address.sin_port = htons(static_cast<uint16_t>(n[4] * 256 + n[5]));
    auto* b = reinterpret_cast<unsigned char*>(&address.sin_addr.s_addr);
    for (size_t i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(n[i]);
    return address;
}

bool ftp_argument_valid(std::string_view argument) {
    // The view is built with length 3 so that the NUL is among the characters searched for; a
    // plain literal would end before it.
    return argument.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string ftp_command_line(std::string_view verb, std::string_view argument) {
    // The verb is checked too, since it comes from the caller just like the argument.
    if (!ftp_argument_valid(verb) || !ftp_argument_valid(argument)) return {};
    std::string line(verb);
    if (!argument.empty()) {
        line += ' ';
        line += argument;
    }
    line += "\r\n";
    // The limit counts the CR LF as well.
    if (line.size() > kFtpCommandMax) return {};
    return line;
}

FtpReply ftp_reply_read(const FtpControl& control) {
    // The whole reply, every line of it, gets the time-out once: a server that sends a line now
    // and then would otherwise hold the worker for a thousand time-outs.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::seconds(std::max(control.timeout, 1));
    FtpReply reply;
    std::optional<std::string> line = read_line(control, deadline);
    if (!line) return reply;
    reply.code = line_code(*line);
    reply.text = std::move(*line);
    // A code of 0, a short line or no dash after the number means a single-line reply, which is
    // returned as read.
    if (reply.code == 0 || reply.text.size() < 4 || reply.text[3] != '-') return reply;
    // A multi-line reply ends with the line that starts with its number and a blank.
    const std::string end = reply.text.substr(0, 3) + " ";
    for (int lines = 0; lines < kFtpReplyLinesMax; ++lines) {
        line = read_line(control, deadline);
        if (!line) break;
        // A line shorter than the marker compares unequal, so it is skipped like any other
        // continuation line.
        if (line->compare(0, end.size(), end) == 0) {
            reply.text = std::move(*line);
            return reply;
        }
    }
    // The line cap was reached or a read failed before the end line came; the text then keeps the
    // first line.
    reply.code = -1;
    return reply;
}

bool ftp_send(const FtpControl& control, std::string_view verb, std::string_view argument) {
    const std::string line = ftp_command_line(verb, argument);
    if (line.empty()) {
        putlog(LOG_WARNINGS | LOG_SECURITY, texts::kCommandRefused, control.client.c_str(),
               std::string(verb).c_str());
        return false;
    }
    // A write error returns at once; otherwise the flush can still fail, and failed() reports it.
    if (control.socket->write(line) < 0) return false;
    control.socket->flush();
    return !control.socket->failed();
}

FtpReply ftp_command(const FtpControl& control, std::string_view verb, std::string_view argument) {
    // A default FtpReply has code -1.
    if (!ftp_send(control, verb, argument)) return {};
    return ftp_reply_read(control);
}

FtpData ftp_transfer_setup(const FtpControl& control, bool passive, std::string_view verb,
                           std::string_view argument) {
    // The command is checked before any data connection is opened for it.
    if (ftp_command_line(verb, argument).empty()) {
        putlog(LOG_WARNINGS | LOG_SECURITY, texts::kCommandRefused, control.client.c_str(),
               std::string(verb).c_str());
        FtpData refused;
        // 0 rather than -1, because nothing was sent to the server.
        refused.reply.code = 0;
        return refused;
    }
    return passive ? passive_setup(control, verb, argument) : active_setup(control, verb, argument);
}
