// General and FTP settings: the proxy's own host name, pool settings, per-profile connection
// behaviour (time-outs, buffer limits, compression, Via, X-Forwarded-For, CONNECT ports), and the
// FTP gateway's settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/profile.h"
#include "config/regexp.h"
#include "config/section.h"

/// One per-profile entry of the general section.
struct General {
    bool enabled = false;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    int ctimeout = 60;
    int timeout = 60;
    int keeptimeout = 60;
    uint32_t maxdbuffer = 0;  ///< largest response body buffered for processing, bytes
    uint32_t maxubuffer = 0;  ///< largest request body buffered before sending, bytes
    int bufferwait = 0;
    PortRangeList cportrange;
    std::string encodemime;
    RegexPtr encodemime_re;  ///< none when empty or not compilable (then nothing is compressed)
    bool compressout = false;
    bool compressin = false;
    bool xforwardedfor = false;
    bool via = false;
    int tunnel_timeout = 300;     ///< seconds a CONNECT tunnel may stay silent; 0 or less: no limit
    int response_timeout = 3600;  ///< seconds a whole response may take; 0 or less: no limit
    int response_rate = 1024;     ///< bytes per second that extend it by one second; 0: fixed
};

/// The general section's settings: one immutable snapshot, built by update().
struct GeneralSettings {
    std::vector<General> entries;
    std::string hostname;
    int32_t linelength = 0;
    int32_t poolsize = 0;
    int32_t pooltimeout = 0;
    bool tls_verify = true;
    IpRangeList trusted_proxies;

    /// The first enabled entry whose profile conditions the connection meets; none when no
    /// entry applies.
    const General* find(const ProfileContext& connection) const;
};

/// The section "general".
class GeneralSection : public SettingsSection<GeneralSettings> {
public:
    GeneralSection();
    /// From a given schema document (tests).
    explicit GeneralSection(const tinyxml2::XMLDocument& schema);

    void update() override;

    /// A copy of the applicable entry; none when no entry applies.
    std::optional<General> entry_get(const ProfileContext& connection) const;

    /// Runs `use` on the applicable entry of the connection's configuration, without copying
    /// it (the request path reads a few numbers of it on every request); false when no entry
    /// applies.
    template <class Use>
    bool entry_use(const ProfileContext& connection, Use&& use) const {
        SettingsView<GeneralSettings> current = settings(connection.config);
        const General* g = current->find(connection);
        if (g) use(*g);
        return g != nullptr;
    }

    /// The time-outs of the applicable entry (60 when none); each is also stored in connection.
    int ctimeout_get(ProfileContext& connection) const;
    int timeout_get(ProfileContext& connection) const;
    int keeptimeout_get(ProfileContext& connection) const;
    /// Stores all three time-outs into connection; returns the connect time-out.
    int set_general_properties(ProfileContext& connection) const;

    /// The entry's value, or 0 when no entry applies.
    uint32_t maxdbuffer_get(const ProfileContext& connection) const;
    uint32_t maxubuffer_get(const ProfileContext& connection) const;
    int bufferwait_get(const ProfileContext& connection) const;
    int xforwardedfor_get(const ProfileContext& connection) const;
    int via_get(const ProfileContext& connection) const;
    /// True when an entry applies and asks for compressed bodies (towards clients, from
    /// servers).
    bool compressout_get(const ProfileContext& connection) const;
    bool compressin_get(const ProfileContext& connection) const;
    /// Seconds a CONNECT tunnel may stay silent before it is closed (300 when no entry
    /// applies; 0 or less: no limit).
    int tunnel_timeout_get(const ProfileContext& connection) const;
    /// True when an entry applies and its CONNECT ports have port (an empty list has every
    /// port); false when no entry applies.
    bool cportrange_check(const ProfileContext& connection, int64_t port) const;
    /// True when an entry applies and its MIME pattern matches mime_type.
    bool encodemime_check(const ProfileContext& connection, std::string_view mime_type) const;

    int linelength_get() const;
    int poolsize_get() const;
    int pooltimeout_get() const;
    /// A copy of the configured host name (of pinned when given, else the current one).
    std::string hostname_get(const ConfigSet* pinned = nullptr) const;
    /// Whether server certificates are verified on TLS connections (on unless turned off).
    bool tls_verify_get() const;
    /// Whether peer is a trusted downstream proxy whose X-Forwarded-For may be believed; an
    /// empty list trusts nobody. Reads pinned when given, else the current settings.
    bool trusted_proxy_check(std::string_view peer, const ConfigSet* pinned = nullptr) const;

    /// Expected layouts: position, name, type.
    static const std::vector<FieldSpec>& global_layout();
    static const std::vector<FieldSpec>& item_layout();

private:
    /// The settings the globals and items hold now.
    std::shared_ptr<const GeneralSettings> settings_build() const;
};

/// The section whose host name the proxy goes by; set once by the root at start-up.
void proxy_hostname_set_section(const GeneralSection* section);
/// The proxy's own host name: -H when given, otherwise the general section's.
std::string proxy_hostname();
/// The same, read from pinned (a request's configuration) when given.
std::string proxy_hostname(const ConfigSet* pinned);

/// The FTP section's settings (globals only).
struct FtpSettings {
    int32_t passive = 0;
    int32_t timeout = 0;
    std::string ftpuser;
    std::string ftppassword;
    int32_t sortorder = 0;
    int32_t sortfield = 0;
    StringList ftpuserhosts;
    int32_t rawcommands = 0;

    /// Whether the default user and password may be sent to host (it is listed in
    /// `ftpuserhosts`): a configured account is not for every server a client names.
    bool ftpuser_allowed(std::string_view host) const;
};

/// The section "ftp": settings of the FTP gateway (globals only).
class FtpSection : public SettingsSection<FtpSettings> {
public:
    FtpSection();
    explicit FtpSection(const tinyxml2::XMLDocument& schema);

    void update() override;

    int passive_get() const;
    int timeout_get() const;
    int sortorder_get() const;
    int sortfield_get() const;
    /// Copies of the default user and password, sent when a request names no user.
    std::string ftpuser_get() const;
    std::string ftppassword_get() const;
    /// Whether the default user and password may be sent to host (it is listed in
    /// `ftpuserhosts`): a configured account is not for every server a client names.
    bool ftpuser_allowed(std::string_view host) const;
    /// 1 when the listing page's "raw" action may send a client's own command line.
    int rawcommands_get() const;

    static const std::vector<FieldSpec>& global_layout();

private:
    std::shared_ptr<const FtpSettings> settings_build() const;
};
