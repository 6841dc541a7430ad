// Forwarding rules: whether a request goes to its origin server directly or through a parent
// proxy (HTTP, SOCKS 4, SOCKS 5, HTTP through a CONNECT tunnel), and which parent, by CARP or ICP.
#include "upstream/forward.h"

#include <bit>
#include <random>

#include "config/general.h"
#include "config/profile.h"
#include "http/connection.h"
#include "logging/log.h"
#include "runtime/assert.h"
#include "runtime/options.h"
#include "upstream/forward_texts.h"

namespace {

using T = FieldType;

const std::vector<FieldSpec> kForwardGlobals{
    {0, "forwarding", T::BOOL},
    {1, "carp", T::BOOL},
    {2, "carp_modulus", T::UINT},
};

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
    entry.forward_type = f[11].value;
    entry.protocols = static_cast<uint32_t>(f[12].value);
    return entry;
}

uint32_t request_kind(const ClientConnection& connection) {
    const HttpHeader& request = *connection.txn.request;
    if (request.type == HEADER_CONNECT) return FORWARD_CONNECT;
    if (request.protocol == "ftp") return FORWARD_FTP;
    return FORWARD_HTTP;
}

uint32_t name_hash(std::string_view text) {
    uint32_t hash = 0;
    for (char c : text) hash += std::rotl(hash, 19) + static_cast<unsigned char>(c);
    return hash;
}

size_t random_index(size_t count) {
    thread_local std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<size_t>(0, count - 1)(generator);
}

}  // namespace

int Forward::port_get() const {
    if (proxy_port != -1) return proxy_port;
    return forward_type == PROXY_HTTP_CONNECT ? 443 : 3128;
}

uint32_t carp_hash_raw(std::string_view url, std::string_view member) {
    uint32_t member_hash = 0;
    if (!member.empty()) member_hash = std::rotl(name_hash(member) * kCarpMultiplier, 21);
    return std::rotl((name_hash(url) ^ member_hash) * kCarpMultiplier, 21);
}

ForwardSection::ForwardSection() : Section("forward", 0) {
    bind_globals();
}

ForwardSection::ForwardSection(const tinyxml2::XMLDocument& schema)
    : Section(schema, "forward", 0) {
    bind_globals();
}

void ForwardSection::bind_globals() {
    FRELLA_ASSERT(globals.size() >= kForwardGlobals.size());
    forwarding_ = &globals[0].value;
    carp_ = &globals[1].value;
    carp_modulus_ = &globals[2].uvalue;
}

const std::vector<FieldSpec>& ForwardSection::global_layout() {
    return kForwardGlobals;
}
const std::vector<FieldSpec>& ForwardSection::item_layout() {
    return kForwardItems;
}

void ForwardSection::update() {
    entries_.clear();
    if (!subsections.empty()) {
        FRELLA_ASSERT(subsections[0].fields.size() >= kForwardItems.size());
        for (const auto& item : subsections[0].items)
            entries_.push_back(forward_from_item(item, entries_.size()));
    }
    // A reload starts every entry as answering.
    std::lock_guard<std::mutex> lock(status_mutex_);
    status_.assign(entries_.size(), 0);
}

std::vector<Forward> ForwardSection::entries_get() const {
    SectionLock lock(*this, SectionLock::Read);
    return entries_;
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
    uint32_t score = carp_hash_raw(url, member);
    uint32_t modulus = *carp_modulus_;
    return modulus != 0 ? score % modulus : score;
}

std::vector<ProxyCandidate> ForwardSection::candidates_collect(const ClientConnection& connection,
                                                               const std::string& own_host) const {
    std::vector<ProxyCandidate> candidates;
    const uint32_t kind = request_kind(connection);
    for (const Forward& entry : entries_) {
        if (!entry.enabled || entry.excluded_host == own_host) continue;
        if (!(entry.protocols & kind)) continue;
        if (!profile_find(connection.ldap_profiles, entry.ldap_profiles) ||
            !profile_find(connection.profiles, entry.profiles))
            continue;
        if (entry.proxy_host.empty()) break;  // the requests that reach it go direct
        // An HTTP parent cannot take a request the "https" command sends over TLS, and an ICP
        // parent's copy is no check of a cached one.
        if (entry.forward_type == PROXY_HTTP &&
            ((connection.txn.flags & CONN_HTTPS_COMMAND) ||
             (entry.icp_mode != ICP_NONE && (connection.txn.flags & CONN_VALIDATING))))
            continue;
        candidates.push_back({&entry, 0, 0, ICP_NO_REPLY});
    }
    return candidates;
}

void ForwardSection::peer_select_icp(ClientConnection&, std::vector<ProxyCandidate>&) const {
    // Querying ICP peers comes with the ICP server; until then they answer nothing.
}

void ForwardSection::peer_select_carp(const ClientConnection& connection,
                                      std::vector<ProxyCandidate>& candidates) const {
    const time_t now = time(nullptr);
    for (auto& candidate : candidates) {
        time_t down = get_status(*candidate.entry);
        candidate.score = down != 0 && now - down < CARP_MEMBER_REST
                              ? 0
                              : carp_hash(connection.txn.request->url, candidate.entry->proxy_host);
    }
}

bool ForwardSection::member_down(const std::string& host, int port) const {
    SectionLock lock(*this, SectionLock::Read);
    const time_t now = time(nullptr);
    bool marked = false;
    {
        std::lock_guard<std::mutex> guard(status_mutex_);
        for (const Forward& entry : entries_) {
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

const Forward* ForwardSection::proxy_select(ClientConnection& connection,
                                            std::vector<ProxyCandidate>& candidates,
                                            const std::string& own_host) const {
    if (candidates.empty()) return nullptr;
    const bool carp = *carp_ != 0;
    if (connection.txn.request->type != HEADER_CONNECT) {
        if (carp)
            peer_select_carp(connection, candidates);
        else
            peer_select_icp(connection, candidates);
    }
    uint32_t priority = 0;
    for (auto& candidate : candidates) {
        if (!carp && candidate.entry->icp_mode == ICP_NONE) candidate.score = 1;
        priority = std::max(priority, candidate.score);
    }
    if (carp) {
        // This proxy is a member of the array too: the URLs it scores highest it serves itself.
        if (carp_hash(connection.txn.request->url, own_host) >= priority) return nullptr;
        connection.txn.flags |= CONN_PARENT_CHOSEN;
    } else if (priority == 0) {
        return nullptr;
    }
    if (options().loglevel & LOG_DEBUG)
        putlog(LOG_DEBUG | LOG_FORWARD, forward_texts::kHighestPriority, connection.ip.c_str(),
               priority);
    std::vector<const Forward*> best;
    for (const auto& candidate : candidates)
        if (candidate.score == priority) best.push_back(candidate.entry);
    // The access-log record's peer code is set here once the access log exists.
    return best[random_index(best.size())];
}

int ForwardSection::forward_do(ClientConnection& connection) const {
    if (connection.txn.bypass_mask & BYPASS_FORWARD) return 0;
    if (!connection.txn.request) return 0;
    const std::string own_host = proxy_hostname();
    SectionLock lock(*this, SectionLock::Read);
    if (*forwarding_ == 0) return 0;
    std::vector<ProxyCandidate> candidates = candidates_collect(connection, own_host);
    const Forward* chosen = proxy_select(connection, candidates, own_host);
    if (chosen == nullptr) return 0;
    connection.txn.proxy_type = chosen->forward_type;
    connection.txn.proxy_host = chosen->proxy_host;
    if (!chosen->proxy_user.empty()) connection.txn.proxy_user = chosen->proxy_user;
    if (!chosen->proxy_password.empty()) connection.txn.proxy_password = chosen->proxy_password;
    if (!chosen->proxy_domain.empty()) connection.txn.proxy_domain = chosen->proxy_domain;
    connection.txn.proxy_port = chosen->port_get();
    putlog(LOG_FORWARD, forward_texts::kProxyChosen, connection.ip.c_str(),
           connection.txn.proxy_host.c_str(), connection.txn.proxy_port);
    return 0;
}

void forward_route(ClientConnection& connection) {
    connection.txn.flags &= ~CONN_PARENT_CHOSEN;
    connection.txn.proxy_type = PROXY_DIRECT;
    connection.txn.proxy_host.clear();
    connection.txn.proxy_port = 0;
    if (forward_section) forward_section->forward_do(connection);
}

bool forward_reroute(ClientConnection& connection) {
    if (!forward_section || !(connection.txn.flags & CONN_PARENT_CHOSEN) ||
        !forward_section->member_down(connection.txn.proxy_host, connection.txn.proxy_port))
        return false;
    forward_route(connection);
    return true;
}
