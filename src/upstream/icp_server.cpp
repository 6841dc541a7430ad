// The ICP server: answers configured peers' queries from this proxy's cache, on a thread of its
// own.
#include "upstream/icp_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <vector>

#include "logging/log.h"
#include "runtime/compat.h"
#include "upstream/icp_texts.h"

namespace {

// The server thread keeps a reference to this link and calls its look-ups for every datagram, so
// icp_server_set installs it before the thread starts.
IcpServerLink server_link;

std::string dotted(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

/// Datagrams need no connection and their source can be forged, so the lines they cause are
/// logged at most once a second for each kind (LogRate), strangers' apart from peers'.
LogRate stranger_rate;
// One rate per verdict, indexed by the enum's value, so a verdict added after InvalidUrl needs
// this size raised.
LogRate verdict_rates[static_cast<size_t>(IcpVerdict::InvalidUrl) + 1];  // the last verdict

void stranger_note(const sockaddr_in& sender) {
    // take() yields a value only when a line may be written, and that value is the number of lines
    // held back since the last one.
    if (auto dropped = stranger_rate.take())
        putlog(LOG_ICP | LOG_SECURITY, icp_texts::kUnlistedPeer, dotted(sender).c_str(),
               ntohs(sender.sin_port), *dropped);
}

void log_verdict(const IcpAnswer& answer, uint8_t opcode) {
    const auto dropped = verdict_rates[static_cast<size_t>(answer.verdict)].take();
    if (!dropped) return;
    // Failures log as errors by default. Hit and Miss lower the level to plain ICP lines.
    uint32_t level = LOG_ICP | LOG_ERRORS;
    switch (answer.verdict) {
        case IcpVerdict::Hit:
            level = LOG_ICP;
            putlog(level, icp_texts::kHit, answer.url.c_str());
            break;
        case IcpVerdict::Miss:
            level = LOG_ICP;
            putlog(level, icp_texts::kMiss, answer.url.c_str());
            break;
        case IcpVerdict::TooShort:
            putlog(level, "%s", icp_texts::kTooShort);
            break;
        case IcpVerdict::NotQuery:
            putlog(level, icp_texts::kUnhandledOpcode, icp_opcode_name(opcode));
            break;
        case IcpVerdict::NoPayload:
            putlog(level, "%s", icp_texts::kNoPayload);
            break;
        case IcpVerdict::InvalidUrl:
            putlog(level, "%s", icp_texts::kInvalidUrl);
            break;
    }
    // The count of held-back lines follows at the same level, and only when some were held back.
    if (*dropped > 0) putlog(level, icp_texts::kLinesDropped, *dropped);
}

}  // namespace

void icp_server_set(IcpServerLink link) {
    server_link = std::move(link);
}

bool icp_serve_one(int fd, const IcpServerLink& link) {
    std::vector<uint8_t> buffer(ICP_PACKET_MAX);
    sockaddr_in sender{};
    ssize_t got = icp_datagram_receive(fd, sender, buffer);
    // The socket is non-blocking, so an empty queue fails here too; that ends the draining loop in
    // icp_thread.
    if (got < 0) return false;
    // Only peers may ask: anyone else could learn from the answers what the users fetched.
    if (!link.peer_known || !link.peer_known(sender)) {
        stranger_note(sender);
        // A stranger gets no reply, yet this returns true so that draining goes on.
        return true;
    }
    std::span<const uint8_t> datagram(buffer.data(), static_cast<size_t>(got));
    IcpAnswer answer = icp_answer(datagram, link.exists);
    // An empty datagram has no opcode byte, so 0 is logged instead.
    log_verdict(answer, datagram.empty() ? 0 : datagram[0]);
    // Only datagrams that parse as a query carry a reply (TooShort and NotQuery get none). A
    // failed send is not reported.
    if (answer.reply)
        sendto(fd, answer.reply->data(), answer.reply->size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&sender), sizeof sender);
    return true;
}

void icp_thread(void*) {
    const IcpServerLink& link = server_link;
    const int port = link.port ? link.port() : 0;
    if (port <= 0) return;
    const std::string address = link.address ? link.address() : std::string();
    in_addr bound{};
    bound.s_addr = INADDR_ANY;
    // An empty address listens on every address; one that does not parse ends the thread.
    if (!address.empty() && inet_pton(AF_INET, address.c_str(), &bound) != 1) {
        putlog(LOG_ICP | LOG_ERRORS, "%s", icp_texts::kThreadFailed);
        return;
    }
    UniqueFd fd(port > 65535 ? -1 : icp_socket_open(bound.s_addr, port));
    if (!fd) {
        putlog(LOG_ICP | LOG_ERRORS, "%s", icp_texts::kThreadFailed);
        return;
    }
    if (address.empty())
        putlog(LOG_ICP, icp_texts::kListening, port);
    else
        putlog(LOG_ICP, icp_texts::kListeningOn, address.c_str(), port);
    for (;;) {
        pollfd wait{fd.get(), POLLIN, 0};
        // A failed poll, as on a signal, just waits again.
        if (poll(&wait, 1, -1) < 0) continue;
        // Reads every queued datagram before polling again.
        while (icp_serve_one(fd.get(), link)) {
        }
    }
}
