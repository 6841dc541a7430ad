// Forwarding rules: whether a request goes to its origin server directly or through a parent
// proxy (HTTP, SOCKS 4, SOCKS 5, HTTP through a CONNECT tunnel), and which parent, by CARP or ICP.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/section.h"
#include "http/connection.h"
#include "http/urlcommand.h"

struct ClientConnection;
struct HttpHeader;

/// `Forward::protocols` bits: the kinds of request an entry serves.
enum : uint32_t { FORWARD_HTTP = 1, FORWARD_FTP = 2, FORWARD_CONNECT = 4 };
/// `Forward::icp_mode` values.
enum : int { ICP_NONE = 0, ICP_PARENT = 1, ICP_SIBLING = 2 };
/// Seconds a CARP member that could not be reached is left out of the array.
inline constexpr int CARP_MEMBER_REST = 30;
/// Opcode of a candidate that has no ICP reply.
inline constexpr uint8_t ICP_NO_REPLY = 255;
/// Seconds a peer that did not answer ICP is left out of the queries.
inline constexpr time_t kIcpDownSeconds = 30;

/// One forwarding entry.
struct Forward {
    size_t index = 0;  ///< position in the entry list, for the run-time status
    bool enabled = false;
    std::string excluded_host;
    StringList ldap_profiles;
    StringList profiles;
    std::string proxy_host;  ///< empty: matching requests go direct
    std::string proxy_user;
    std::string proxy_password;
    std::string proxy_domain;
    int proxy_port = -1;  ///< -1: 3128, or 443 for a CONNECT tunnel
    int icp_mode = ICP_NONE;
    int icp_peer_port = 3130;
    ProxyType forward_type = ProxyType::Http;  ///< becomes the connection's proxy_type
    uint32_t protocols = FORWARD_HTTP | FORWARD_FTP | FORWARD_CONNECT;

    /// The port to connect to, with the default filled in.
    int port_get() const;
};

/// An entry that may take the request, with its score.
struct ProxyCandidate {
    const Forward* entry = nullptr;
    uint32_t score = 0;
    uint32_t request_number = 0;
    uint8_t icp_reply = ICP_NO_REPLY;  ///< opcode of the ICP answer
};

/// The forward section's settings, one immutable snapshot.
struct ForwardSettings {
    std::vector<Forward> entries;
    int32_t forwarding = 0;
    int32_t carp = 0;
    uint32_t carp_modulus = 0;
};

/// The section "forward". Its settings are a snapshot; whether each entry's peer answers is
/// running state, kept apart under its own mutex and started afresh by every update.
class ForwardSection : public SettingsSection<ForwardSettings> {
public:
    ForwardSection();
    /// From a given schema document (tests).
    explicit ForwardSection(const tinyxml2::XMLDocument& schema);

    void update() override;

    /// Chooses the route of the connection's request: fills proxy_type, proxy_host,
    /// proxy_port and the parent credentials when a parent is chosen, else leaves them (the
    /// caller has set proxy_type to direct). Returns 0.
    int forward_do(ClientConnection& connection) const;
    /// The chosen entry among candidates already scored (by CARP when `carp`, else by ICP), or
    /// none (go direct). Reads the settings only for CARP; own_host is this proxy's host name.
    const Forward* proxy_choose(ClientConnection& connection,
                                std::vector<ProxyCandidate>& candidates,
                                const std::string& own_host, bool carp) const;
    /// Scores the ICP candidates by querying them: a sibling's HIT 1000, a parent's HIT 100,
    /// a parent's MISS 10, anything else 0. A peer that stays silent is marked down and left
    /// out for kIcpDownSeconds.
    void peer_select_icp(ClientConnection& connection,
                         std::vector<ProxyCandidate>& candidates) const;
    /// Scores every candidate by the CARP hash of the URL and its host; a member marked down
    /// less than CARP_MEMBER_REST seconds ago scores 0.
    void peer_select_carp(const ClientConnection& connection,
                          std::vector<ProxyCandidate>& candidates) const;
    /// The CARP 1.0 score of url for member, taken modulo carp_modulus when it is not 0.
    uint32_t carp_hash(std::string_view url, std::string_view member) const;
    static uint32_t carp_hash(const ForwardSettings& settings, std::string_view url,
                              std::string_view member);

    /// When the entry was last found not answering ICP, or 0.
    time_t get_status(const Forward& entry) const;
    /// Marks the entry down (now) or up (0).
    void set_status(const Forward& entry, bool down) const;
    /// Whether a datagram's sender is an ICP peer of an enabled entry (the ICP server answers
    /// no one else).
    bool icp_peer_known(const sockaddr_in& sender) const;

    /// Marks the entries of the parent at host:port down, unless they are down already: true
    /// when one was marked (its URLs then go to the member that scores next).
    bool member_down(const std::string& host, int port) const;

    /// A copy of the entries (tests and the web interface).
    std::vector<Forward> entries_get() const;

    static const std::vector<FieldSpec>& global_layout();
    static const std::vector<FieldSpec>& item_layout();

private:
    std::shared_ptr<const ForwardSettings> settings_build() const;
    /// Marks the entry down unless it already is; true when this call marked it.
    bool mark_down(const Forward& entry) const;
    /// Whether choosing among the candidates asks ICP peers.
    static bool icp_round_due(const ForwardSettings& settings, const ClientConnection& connection,
                              const std::vector<ProxyCandidate>& candidates);
    /// The enabled entries that may take the request, in order, up to one without a host.
    static std::vector<ProxyCandidate> candidates_collect(const ForwardSettings& settings,
                                                          const ClientConnection& connection,
                                                          const std::string& own_host);

    mutable std::mutex status_mutex_;
    mutable std::vector<time_t> status_;
};

/// Where the query round reads its time limit in milliseconds (the cache's ICP time-out);
/// installed by the composition root. Without it the limit is 2000 ms.
void forward_set_icp_timeout(std::function<int()> timeout_ms);
/// The URL an ICP query names for a request: without the port when it is the scheme's default.
std::string forward_icp_url(const HttpHeader& request);

/// The CARP 1.0 hash of url for member without a modulus.
uint32_t carp_hash_raw(std::string_view url, std::string_view member);

/// The section requests are routed by; set once by the root at start-up (none: direct).
void forward_set_section(ForwardSection* section);
/// Routes the connection's request afresh: direct, unless the forwarding section names a parent.
void forward_route(ClientConnection& connection);
/// After a connection to the chosen parent failed: when it was a CARP member, it is marked down
/// (its URLs go to the member that scores next) and the request is routed again; true then.
bool forward_reroute(ClientConnection& connection);
