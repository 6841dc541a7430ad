// Forwarding rules: whether a request goes to its origin server directly or through a parent
// proxy (HTTP, SOCKS 4, SOCKS 5, HTTP through a CONNECT tunnel), and which parent, by CARP or ICP.
#include "upstream/forward.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <random>

#include "config/general.h"
#include "config/profile.h"
#include "http/connection.h"
#include "logging/log.h"
#include "process/threads.h"
#include "runtime/assert.h"
#include "runtime/compat.h"
#include "runtime/options.h"
#include "runtime/url.h"
#include "upstream/forward_texts.h"
#include "upstream/icp.h"
#include "upstream/icp_texts.h"

namespace {

using T = FieldType;

// Global fields by position; settings_build reads globals[0] to globals[2] in this order, so a
// reordering here must be matched there.
const std::vector<FieldSpec> kForwardGlobals{
    {0, "forwarding", T::BOOL},
    {1, "carp", T::BOOL},
    {2, "carp_modulus", T::UINT},
};

// Entry fields by position; forward_from_item reads f[0] to f[12] by these same indices, so both
// lists change together.
const std::vector<FieldSpec> kForwardItems{
    {0, "enabled", T::BOOL},
    {1, "excluded_host", T::STRING},
    {2, "ldap_profiles", T::STRING_LIST},
    {3, "profiles", T::STRING_LIST},
    {4, "proxy_host", T::STRING},
    {5, "proxy_user", T::STRING},
    {6, "proxy_password", T::STRING},
    {7, "proxy_domain", T::STRING},
    {8, "proxy_port", T::INT},
    {9, "icp_mode", T::STRING_SELECT_ONE},
    {10, "icp_peer_port", T::INT},
    {11, "forward_type", T::STRING_SELECT_ONE},
    {12, "protocols", T::STRING_SELECT_MANY},
};

constexpr uint32_t kCarpMultiplier = 0x62531966u;

/// The forward_type choice by its index in the schema's list: http, socks4, socks5, connect.
ProxyType forward_type_of(int32_t choice) {
    // Any choice but 1, 2 or 3 falls to HTTP: 3 gives HttpConnect, while 0 and an out-of-range 7
    // both give Http.
    switch (choice) {
        case 1:
            return ProxyType::Socks4;
        case 2:
            return ProxyType::Socks5;
        case 3:
            return ProxyType::HttpConnect;
        default:
            return ProxyType::Http;
    }
}

// index is the entry's position in the list, which also keys its up/down mark in status_. The
// protocols choice is kept as a bit mask that candidates_collect tests against the request kind.
Forward forward_from_item(const Item& item, size_t index) {
    const FieldVector& f = item.fields;
    Forward entry;
    entry.index = index;
    entry.enabled = f[0].value != 0;
    entry.excluded_host = f[1].text;
    entry.ldap_profiles = f[2].strings;
    entry.profiles = f[3].strings;
    entry.proxy_host = f[4].text;
    entry.proxy_user = f[5].text;
    entry.proxy_password = f[6].text;
    entry.proxy_domain = f[7].text;
    entry.proxy_port = f[8].value;
    entry.icp_mode = f[9].value;
    entry.icp_peer_port = f[10].value;
    entry.forward_type = forward_type_of(f[11].value);
    entry.protocols = static_cast<uint32_t>(f[12].value);
    return entry;
}

uint32_t request_kind(const ClientConnection& connection) {
    const HttpHeader& request = *connection.txn.request;
    // CONNECT is tested first, so a CONNECT request counts as CONNECT whatever protocol it names;
    // anything neither CONNECT nor ftp counts as HTTP.
    if (request.type == HEADER_CONNECT) return FORWARD_CONNECT;
    if (request.protocol == "ftp") return FORWARD_FTP;
    return FORWARD_HTTP;
}

// Each byte adds itself and the current hash rotated left by 19, with arithmetic wrapping modulo
// 2^32. For "ab": after 'a' (97) the hash is 97; then 97 + (97 << 19 = 50855936) + 98 = 50856131.
// An empty name hashes to 0, and bytes are read unsigned, so characters above 127 add 128 to 255,
// never a negative amount.
uint32_t name_hash(std::string_view text) {
    uint32_t hash = 0;
    for (char c : text) hash += std::rotl(hash, 19) + static_cast<unsigned char>(c);
    return hash;
}

std::function<int()> icp_timeout_source;

int icp_timeout_ms() {
    int timeout = icp_timeout_source ? icp_timeout_source() : 2000;
    // A negative timeout becomes 0, which ends the wait before any answer is read, so every peer
    // asked counts as silent and is marked down.
    return std::max(timeout, 0);
}

/// The peer's ICP address; false when the entry's host is no dotted address or its port is
/// out of range.
bool icp_peer_address(const Forward& entry, sockaddr_in& address) {
    address = {};
    address.sin_family = AF_INET;
    // Ports 0 and above 65535 are refused before the host is parsed; a host name rather than a
    // dotted IPv4 address also fails, since no name lookup is done here.
    if (entry.icp_peer_port <= 0 || entry.icp_peer_port > 65535) return false;
    address.sin_port = htons(static_cast<uint16_t>(entry.icp_peer_port));
    return inet_pton(AF_INET, entry.proxy_host.c_str(), &address.sin_addr) == 1;
}

uint32_t address_or_zero(const std::string& dotted) {
    in_addr address{};
    // The address comes back in network byte order; anything inet_pton rejects, such as a host
    // name or an IPv6 address, gives 0.
    return inet_pton(AF_INET, dotted.c_str(), &address) == 1 ? address.s_addr : 0;
}

std::string dotted(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

/// A candidate asked by ICP, and where its answer must come from.
struct IcpAsked {
    ProxyCandidate* candidate;
    // The address the query went to; an answer counts only if its sender has this same address and
    // port.
    sockaddr_in address;
};

/// A request number no other asked candidate has, so that answers cannot be confused.
uint32_t fresh_request_number(const std::vector<IcpAsked>& asked) {
    for (;;) {
        uint32_t number = icp_request_number();
        bool taken = false;
        for (const auto& a : asked) taken = taken || a.candidate->request_number == number;
        if (!taken) return number;
    }
}

/// Stores an answer with the candidate that was asked with its number from its sender; false
/// when none was.
bool icp_reply_store(std::vector<IcpAsked>& asked, const IcpPacket& reply,
                     const sockaddr_in& sender) {
    // Queries are not answers, and storing ICP_NO_REPLY would count a reply while leaving the
    // candidate looking unanswered.
    if (reply.opcode == ICP_OP_QUERY || reply.opcode == ICP_NO_REPLY) return false;
    for (auto& a : asked) {
        ProxyCandidate& candidate = *a.candidate;
        // A candidate that already holds an answer is passed over, so a repeated datagram is
        // neither counted twice nor able to overwrite the first answer.
        if (candidate.request_number != reply.request_number ||
            candidate.icp_reply != ICP_NO_REPLY ||
            a.address.sin_addr.s_addr != sender.sin_addr.s_addr ||
            a.address.sin_port != sender.sin_port)
            continue;
        candidate.icp_reply = reply.opcode;
        return true;
    }
    return false;
}

/// Reads answers until every asked candidate has one, the time limit passes, or the wait fails.
/// Lines of the query round that any datagram sent to its port causes. Their sender can be
/// forged, so each kind is logged at most once a second for all rounds (LogRate).
enum class RoundLine { ReceiveFailed, TooShort, UnknownNumber, Count };

template <typename Log>
void round_note(RoundLine line, Log log) {
    // One limiter per line kind, shared by every thread and every round, because the array is a
    // function-local static.
    static LogRate rates[static_cast<size_t>(RoundLine::Count)];
    // take() yields nothing while the line is being suppressed; otherwise it yields how many lines
    // were dropped since the last one logged, reported after the line itself.
    const auto dropped = rates[static_cast<size_t>(line)].take();
    if (!dropped) return;
    log();
    if (*dropped > 0) putlog(LOG_ICP | LOG_ERRORS, icp_texts::kLinesDropped, *dropped);
}

void icp_replies_wait(const ClientConnection& connection, int fd, std::vector<IcpAsked>& asked,
                      int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<uint8_t> buffer(ICP_PACKET_MAX);
    size_t answered = 0;
    while (answered < asked.size()) {
        // The time left is recomputed each pass, so stray datagrams cannot extend the round past
        // the deadline; the cast truncates, so 0.9 ms left counts as 0 and ends the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd wait{fd, POLLIN, 0};
        int ready = thread_poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        sockaddr_in sender{};
        ssize_t got = icp_datagram_receive(fd, sender, buffer);
        if (got < 0) {
            // EAGAIN means nothing was left to read and is not logged; any other receive error is,
            // at the limited rate.
            if (errno != EAGAIN)
                round_note(RoundLine::ReceiveFailed, [&] {
                    putlog(LOG_ICP | LOG_ERRORS, icp_texts::kReceiveFailed, connection.ip.c_str());
                });
            continue;
        }
        std::optional<IcpPacket> reply =
            icp_packet_parse(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(got)));
        if (!reply) {
            round_note(RoundLine::TooShort,
                       [] { putlog(LOG_ICP | LOG_ERRORS, "%s", icp_texts::kTooShort); });
            continue;
        }
        auto log_opcode = [&] {
            putlog(LOG_ICP, icp_texts::kResponseOpcode, connection.ip.c_str(),
                   dotted(sender).c_str(), ntohs(sender.sin_port), icp_opcode_name(reply->opcode));
        };
        // An answer to a question asked is logged every time: there is one per peer asked.
        if (icp_reply_store(asked, *reply, sender)) {
            log_opcode();
            ++answered;
            continue;
        }
        // Answers matching no open question, such as late ones from an earlier round or ones from
        // an unexpected sender, are logged only at the limited rate.
        round_note(RoundLine::UnknownNumber, [&] {
            log_opcode();
            putlog(LOG_ICP | LOG_ERRORS, icp_texts::kUnknownNumber, connection.ip.c_str());
        });
    }
}

uint32_t icp_score(const ProxyCandidate& candidate) {
    const int mode = candidate.entry->icp_mode;
    // A sibling's hit scores 1000, a parent's hit 100, a parent's miss 10; a sibling's miss, a
    // silence or any other reply scores 0. proxy_choose gives entries without ICP a score of 1, so
    // a parent's miss still beats them while a sibling's miss never does.
    if (candidate.icp_reply == ICP_OP_HIT) return mode == ICP_SIBLING ? 1000 : 100;
    if (candidate.icp_reply == ICP_OP_MISS && mode == ICP_PARENT) return 10;
    return 0;
}

int peer_code(const ProxyCandidate& chosen, bool carp) {
    if (carp) return LOG_PEER_CARP;
    // A sibling is chosen only on a hit, since its other scores are 0 and a priority of 0 chooses
    // no parent; so ICP_SIBLING maps straight to the hit code.
    switch (chosen.entry->icp_mode) {
        case ICP_NONE:
            return LOG_PEER_DEFAULT_PARENT;
        case ICP_SIBLING:
            return LOG_PEER_SIBLING_HIT;
        default:
            return chosen.icp_reply == ICP_OP_HIT ? LOG_PEER_PARENT_HIT
                                                  : LOG_PEER_FIRST_PARENT_MISS;
    }
}

size_t random_index(size_t count) {
    // One generator per thread, so no lock is needed; count must be at least 1, since 0 would make
    // count - 1 wrap to the largest size_t.
    thread_local std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<size_t>(0, count - 1)(generator);
}

}  // namespace

int Forward::port_get() const {
    // -1 means no port was set: a CONNECT-tunnel parent then gets 443, every other type 3128.
    if (proxy_port != -1) return proxy_port;
    return forward_type == ProxyType::HttpConnect ? 443 : 3128;
}

void forward_set_icp_timeout(std::function<int()> timeout_ms) {
    icp_timeout_source = std::move(timeout_ms);
}

std::string forward_icp_url(const HttpHeader& request) {
    if (static_cast<int>(request.port) != protocol_port(request.protocol)) return request.url;
    return request.protocol + "://" + request.host + request.path;
}

uint32_t carp_hash_raw(std::string_view url, std::string_view member) {
    uint32_t member_hash = 0;
    // An empty member leaves member_hash 0, so the score then depends on the URL alone.
    if (!member.empty()) member_hash = std::rotl(name_hash(member) * kCarpMultiplier, 21);
    // Both the member's hash and the combined one are multiplied by kCarpMultiplier and rotated
    // left by 21; the XOR ties the score to this URL and this member together.
    return std::rotl((name_hash(url) ^ member_hash) * kCarpMultiplier, 21);
}

ForwardSection::ForwardSection() : SettingsSection("forward", 0) {
    // The first settings are published at once, so settings() has a snapshot from construction on.
    publish(settings_build());
}

ForwardSection::ForwardSection(const tinyxml2::XMLDocument& schema)
    : SettingsSection(schema, "forward", 0) {
    publish(settings_build());
}

const std::vector<FieldSpec>& ForwardSection::global_layout() {
    return kForwardGlobals;
}
const std::vector<FieldSpec>& ForwardSection::item_layout() {
    return kForwardItems;
}

std::shared_ptr<const ForwardSettings> ForwardSection::settings_build() const {
    FRELLA_ASSERT(globals.size() >= kForwardGlobals.size());
    auto s = std::make_shared<ForwardSettings>();
    s->forwarding = globals[0].value;
    s->carp = globals[1].value;
    s->carp_modulus = globals[2].uvalue;
    // Only the first subsection holds entries; with none, the settings have no entries and every
    // request goes direct.
    if (!subsections.empty()) {
        FRELLA_ASSERT(subsections[0].fields.size() >= kForwardItems.size());
        for (const auto& item : subsections[0].items)
            s->entries.push_back(forward_from_item(item, s->entries.size()));
    }
    return s;
}

void ForwardSection::update() {
    std::shared_ptr<const ForwardSettings> next = settings_build();
    {
        // A reload starts every entry as answering.
        std::lock_guard<std::mutex> lock(status_mutex_);
        // status_ is sized to the new list and zeroed, since after a reload an index may name a
        // different entry than before.
        status_.assign(next->entries.size(), 0);
    }
    publish(std::move(next));
}

std::vector<Forward> ForwardSection::entries_get() const {
    return settings()->entries;
}

time_t ForwardSection::get_status(const Forward& entry) const {
    std::lock_guard<std::mutex> lock(status_mutex_);
    return entry.index < status_.size() ? status_[entry.index] : 0;
}

void ForwardSection::set_status(const Forward& entry, bool down) const {
    std::lock_guard<std::mutex> lock(status_mutex_);
    if (entry.index < status_.size()) status_[entry.index] = down ? time(nullptr) : 0;
}

uint32_t ForwardSection::carp_hash(std::string_view url, std::string_view member) const {
    return carp_hash(*settings(), url, member);
}

uint32_t ForwardSection::carp_hash(const ForwardSettings& settings, std::string_view url,
                                   std::string_view member) {
    uint32_t score = carp_hash_raw(url, member);
    uint32_t modulus = settings.carp_modulus;
    // A modulus of 0 leaves the score unreduced; with 100, a raw score of 1005 becomes 5.
    return modulus != 0 ? score % modulus : score;
}

std::vector<ProxyCandidate> ForwardSection::candidates_collect(const ForwardSettings& settings,
                                                               const ClientConnection& connection,
                                                               const std::string& own_host) {
    // Entries are taken in list order, and each candidate points into settings.entries, so
    // candidates are valid only as long as that snapshot is held.
    std::vector<ProxyCandidate> candidates;
    const uint32_t kind = request_kind(connection);
    for (const Forward& entry : settings.entries) {
        // An entry whose excluded_host is this proxy's own host is skipped, as is one whose
        // protocol mask lacks the request's kind.
        if (!entry.enabled || entry.excluded_host == own_host) continue;
        if (!(entry.protocols & kind)) continue;
        if (!profile_find(connection.ldap_profiles, entry.ldap_profiles) ||
            !profile_find(connection.profiles, entry.profiles))
            continue;
        if (entry.proxy_host.empty()) break;  // the requests that reach it go direct
        // An HTTP parent cannot take a request the "https" command sends over TLS, and an ICP
        // parent's copy is no check of a cached one.
        if (entry.forward_type == ProxyType::Http &&
            ((connection.txn.flags & CONN_HTTPS_COMMAND) ||
             (entry.icp_mode != ICP_NONE && (connection.txn.flags & CONN_VALIDATING))))
            continue;
        candidates.push_back({&entry, 0, 0, ICP_NO_REPLY});
    }
    return candidates;
}

bool ForwardSection::mark_down(const Forward& entry) const {
    std::lock_guard<std::mutex> lock(status_mutex_);
    // Only the change from up to down returns true, so of several rounds finding the same peer
    // silent just one logs it.
    if (entry.index >= status_.size() || status_[entry.index] != 0) return false;
    status_[entry.index] = time(nullptr);
    return true;
}

bool ForwardSection::icp_peer_known(const sockaddr_in& sender) const {
    const std::shared_ptr<const ForwardSettings> current = settings();
    for (const Forward& entry : current->entries) {
        in_addr address{};
        // Matches on the sender's address alone, not its port, among enabled ICP entries whose
        // host is a dotted IPv4 address.
        if (entry.enabled && entry.icp_mode != ICP_NONE &&
            inet_pton(AF_INET, entry.proxy_host.c_str(), &address) == 1 &&
            address.s_addr == sender.sin_addr.s_addr)
            return true;
    }
    return false;
}

void ForwardSection::peer_select_icp(ClientConnection& connection,
                                     std::vector<ProxyCandidate>& candidates) const {
    const std::string url = forward_icp_url(*connection.txn.request);
    const uint32_t sender = address_or_zero(connection.interface);
    const uint32_t requester = address_or_zero(connection.ip);
    std::vector<IcpAsked> asked;
    UniqueFd fd;
    for (auto& candidate : candidates) {
        const Forward& entry = *candidate.entry;
        if (entry.icp_mode == ICP_NONE) continue;
        candidate.icp_reply = ICP_NO_REPLY;
        if (time_t down = get_status(entry); down != 0) {
            // A silent peer is not asked again for kIcpDownSeconds; after that it is marked up and
            // asked once more.
            if (time(nullptr) - down < kIcpDownSeconds) continue;
            set_status(entry, false);
        }
        sockaddr_in address{};
        // Candidates not asked keep score 0 and, being ICP entries, get no 1 in proxy_choose, so
        // they are never chosen.
        if (!icp_peer_address(entry, address)) continue;
        // One socket, opened at the first peer to be asked, carries every query of the round and
        // is closed when the function returns; if opening fails it is tried again for the next
        // peer.
        if (!fd) fd.reset(icp_socket_open(INADDR_ANY, 0));
        if (!fd) continue;
        candidate.request_number = fresh_request_number(asked);
        if (icp_packet_send(fd.get(), address,
                            icp_query_make(candidate.request_number, sender, requester, url)))
            asked.push_back({&candidate, address});
    }
    if (asked.empty()) return;
    icp_replies_wait(connection, fd.get(), asked, icp_timeout_ms());
    for (auto& a : asked) {
        ProxyCandidate& candidate = *a.candidate;
        // One line per silence: the requests that meet the peer down meanwhile do not ask it.
        if (candidate.icp_reply == ICP_NO_REPLY && mark_down(*candidate.entry))
            putlog(LOG_ERRORS | LOG_FORWARD, icp_texts::kNoResponse, connection.ip.c_str(),
                   candidate.entry->proxy_host.c_str());
        candidate.score = icp_score(candidate);
    }
}

void ForwardSection::peer_select_carp(const ClientConnection& connection,
                                      std::vector<ProxyCandidate>& candidates) const {
    const SettingsView<ForwardSettings> current = settings(connection.config);
    const time_t now = time(nullptr);
    for (auto& candidate : candidates) {
        time_t down = get_status(*candidate.entry);
        // A member marked down less than CARP_MEMBER_REST seconds ago scores 0; every other member
        // scores by the hash of the URL with its host.
        candidate.score =
            down != 0 && now - down < CARP_MEMBER_REST
                ? 0
                : carp_hash(*current, connection.txn.request->url, candidate.entry->proxy_host);
    }
}

// Every entry with this host and port is marked, since several may name the same member; one
// already resting is left alone so its rest is not extended. The line is logged once, outside the
// lock, and true means at least one entry was newly marked.
bool ForwardSection::member_down(const std::string& host, int port) const {
    const std::shared_ptr<const ForwardSettings> current = settings();
    const time_t now = time(nullptr);
    bool marked = false;
    {
        std::lock_guard<std::mutex> guard(status_mutex_);
        for (const Forward& entry : current->entries) {
            if (entry.proxy_host != host || entry.port_get() != port ||
                entry.index >= status_.size())
                continue;
            time_t& down = status_[entry.index];
            if (down != 0 && now - down < CARP_MEMBER_REST) continue;
            down = now;
            marked = true;
        }
    }
    if (marked)
        putlog(LOG_ERRORS | LOG_FORWARD, forward_texts::kMemberDown, host.c_str(), port,
               CARP_MEMBER_REST);
    return marked;
}

bool ForwardSection::icp_round_due(const ForwardSettings& settings,
                                   const ClientConnection& connection,
                                   const std::vector<ProxyCandidate>& candidates) {
    // No ICP round under CARP or for a CONNECT request, and none unless some candidate is an ICP
    // peer.
    if (settings.carp != 0 || connection.txn.request->type == HEADER_CONNECT) return false;
    return std::any_of(candidates.begin(), candidates.end(),
                       [](const ProxyCandidate& c) { return c.entry->icp_mode != ICP_NONE; });
}

const Forward* ForwardSection::proxy_choose(ClientConnection& connection,
                                            std::vector<ProxyCandidate>& candidates,
                                            const std::string& own_host, bool carp) const {
    uint32_t priority = 0;
    for (auto& candidate : candidates) {
        // Without CARP, entries that use no ICP score 1, above a silent peer's 0 but below every
        // ICP answer that scores.
        if (!carp && candidate.entry->icp_mode == ICP_NONE) candidate.score = 1;
        priority = std::max(priority, candidate.score);
    }
    if (carp) {
        // This proxy is a member of the array too: the URLs it scores highest it serves itself.
        const SettingsView<ForwardSettings> current = settings(connection.config);
        // This proxy wins ties: with member scores 40 and 70 and its own 70, the request goes
        // direct. With every member resting the priority is 0, so the request always goes direct.
        if (carp_hash(*current, connection.txn.request->url, own_host) >= priority) return nullptr;
        // Set only on the CARP path; forward_reroute needs it to mark the chosen member down.
        connection.txn.flags |= CONN_PARENT_CHOSEN;
    } else if (priority == 0) {
        return nullptr;
    }
    if (options().loglevel & LOG_DEBUG)
        putlog(LOG_DEBUG | LOG_FORWARD, forward_texts::kHighestPriority, connection.ip.c_str(),
               priority);
    std::vector<const ProxyCandidate*> best;
    // Ties at the top score are broken at random; best is never empty, since priority is the
    // largest score present.
    for (const auto& candidate : candidates)
        if (candidate.score == priority) best.push_back(&candidate);
    const ProxyCandidate& chosen = *best[random_index(best.size())];
    connection.txn.logentry.set_peercode(peer_code(chosen, carp));
    return chosen.entry;
}

namespace {

/// Gives the request the chosen parent's route and credentials.
void route_through(ClientConnection& connection, const Forward& chosen) {
    connection.txn.proxy_type = chosen.forward_type;
    connection.txn.proxy_host = chosen.proxy_host;
    // User, password and domain replace the request's values only when the entry sets them; empty
    // ones leave what was there.
    if (!chosen.proxy_user.empty()) connection.txn.proxy_user = chosen.proxy_user;
    if (!chosen.proxy_password.empty()) connection.txn.proxy_password = chosen.proxy_password;
    if (!chosen.proxy_domain.empty()) connection.txn.proxy_domain = chosen.proxy_domain;
    connection.txn.proxy_port = chosen.port_get();
    putlog(LOG_FORWARD, forward_texts::kProxyChosen, connection.ip.c_str(),
           connection.txn.proxy_host.c_str(), connection.txn.proxy_port);
}

}  // namespace

int ForwardSection::forward_do(ClientConnection& connection) const {
    if (connection.txn.bypass_mask & BYPASS_FORWARD) return 0;
    if (!connection.txn.request) return 0;
    // The proxy's own host name serves both the excluded_host test and, under CARP, as this
    // proxy's own member name.
    const std::string own_host = proxy_hostname(connection.config);
    // The candidates point into this snapshot, which stays alive through an ICP round that
    // waits for its peers; no lock is held meanwhile.
    const SettingsView<ForwardSettings> current = settings(connection.config);
    if (current->forwarding == 0) return 0;
    std::vector<ProxyCandidate> candidates = candidates_collect(*current, connection, own_host);
    if (candidates.empty()) return 0;
    if (!icp_round_due(*current, connection, candidates)) {
        const bool carp = current->carp != 0;
        // A CONNECT request under CARP gets no CARP scores, so its priority is 0 and proxy_choose
        // sends it direct.
        if (carp && connection.txn.request->type != HEADER_CONNECT)
            peer_select_carp(connection, candidates);
        if (const Forward* chosen = proxy_choose(connection, candidates, own_host, carp))
            route_through(connection, *chosen);
        return 0;
    }
    peer_select_icp(connection, candidates);
    if (const Forward* chosen = proxy_choose(connection, candidates, own_host, false))
        route_through(connection, *chosen);
    return 0;
}

namespace {

// The section that routing uses, set by forward_set_section; while null, forward_route leaves
// every request direct.
ForwardSection* routing = nullptr;

}  // namespace

void forward_set_section(ForwardSection* section) {
    routing = section;
}

void forward_route(ClientConnection& connection) {
    // Every request starts as direct and without the CARP flag, so routing a second time does not
    // keep the earlier parent.
    connection.txn.flags &= ~CONN_PARENT_CHOSEN;
    connection.txn.proxy_type = ProxyType::Direct;
    connection.txn.proxy_host.clear();
    connection.txn.proxy_port = 0;
    if (routing) routing->forward_do(connection);
}

bool forward_reroute(ClientConnection& connection) {
    // Rerouting happens only after a CARP choice and only when member_down newly marks that
    // member; for one already resting it returns false and the route stays as it is.
    if (!routing || !(connection.txn.flags & CONN_PARENT_CHOSEN) ||
        !routing->member_down(connection.txn.proxy_host, connection.txn.proxy_port))
        return false;
    // Routing again gives the marked member score 0, so another member or this proxy itself takes
    // the URL.
    forward_route(connection);
    return true;
}
