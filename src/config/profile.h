// Profiles: the profile-list condition every configured entry uses, and the profiles section
// whose rules add and remove profile names on a connection.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/regexp.h"
#include "config/section.h"
#include "runtime/time_window.h"

/// Whether a connection holding the profiles `have` meets the condition `want`: an empty want
/// holds; otherwise the first name of want (a leading "!" negates it) present in have decides;
/// when none is present the condition holds only if want has a negated name and have is not empty.
bool profile_find(const StringList& have, const StringList& want);

/// The profile state of a connection; the connection record embeds one and it belongs to the
/// worker thread serving the connection.
struct ProfileContext {
    StringList profiles;       ///< from access admission, then the profile rules
    StringList ldap_profiles;  ///< from the user's directory groups
    std::string log_profiles;  ///< the profile names joined with "," for the access log
    int ctimeout = 60;         ///< connect time-out, seconds
    int timeout = 60;          ///< transfer time-out, seconds
    int keeptimeout = 60;      ///< keep-alive time-out of the client connection, seconds
    /// The configuration the request being served pinned at its start (its transaction owns
    /// it); none between requests and off the request path, where sections use their current
    /// settings.
    const ConfigSet* config = nullptr;
};

/// What the profile rules look at in the request being served; built by the caller for one
/// call, the views pointing into the connection's own records.
struct ProfileRequest {
    bool has_request_header = false;
    /// The proxy's own host name, asked only by a rule with a proxyhost condition.
    std::string (*proxy_host)() = nullptr;
    std::string_view scheme;  ///< lower case: http, ftp, connect, ...
    std::string_view host;    ///< empty when the request has no host name
    std::string_view path;
    int64_t port = 0;
    std::string_view request_header;            ///< the whole client request header text
    std::span<const std::string> url_commands;  ///< names of the request's URL commands
    /// False for clients without URL-command rights: their URL commands earn no profiles.
    bool url_commands_allowed = false;
    bool has_response_header = false;
    std::optional<std::string_view> content_type;  ///< the response's Content-Type
    std::string_view response_header;              ///< the whole server response header text
    /// Runs after the rules (the category profiles' second pass); may be empty.
    std::function<void(ProfileContext&)> category_adjust;
};

/// One rule of the profiles section.
struct Profile {
    bool enabled = false;
    bool logchanges = false;
    StringList ldap_profiles;
    StringList profiles;
    RegexPtr protocol, host, path, mimetype;
    PortRangeList ports;
    StringList urlcommands;
    RegexPtr proxyhost, requestheader, responseheader;
    TmPartial start, end;   ///< the window's bounds; the year is never specified
    bool timemode = false;  ///< true: the window recurs
    StringList addprofiles;
    StringList removeprofiles;
};

/// The profiles section's settings: the rules in order.
struct ProfileSettings {
    std::vector<Profile> rules;
    /// Whether any rule is enabled; without one a request needs no rule pass at all.
    bool any_enabled = false;
};

/// The section "profiles": rules that add and remove profile names on a connection.
class ProfileSection : public SettingsSection<ProfileSettings> {
public:
    ProfileSection();
    /// From a given schema document (tests).
    explicit ProfileSection(const tinyxml2::XMLDocument& schema);

    void update() override;

    /// Applies the rules to the connection, then the category adjustment, fills the access-log
    /// profile text.
    void profiles_update(ProfileContext& connection, const ProfileRequest& request) const;
    /// Applies the rules alone, at the given local time (steps the tests drive directly).
    void rules_apply(ProfileContext& connection, const ProfileRequest& request,
                     const std::tm& now) const;

    /// Expected item layout: position, name, type.
    static const std::vector<FieldSpec>& item_layout();

private:
    std::shared_ptr<const ProfileSettings> settings_build() const;
};

