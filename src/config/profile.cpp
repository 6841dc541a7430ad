// Profiles: the profile-list condition every configured entry uses, and the profiles section
// whose rules add and remove profile names on a connection.
#include "config/profile.h"

#include <ctime>

#include "config/profile_texts.h"
#include "logging/log.h"
#include "runtime/assert.h"
#include "runtime/time_window.h"

namespace {

using T = FieldType;

// profile_from_item reads these by position; the comment field is used only in the log line for a
// rule that fails to compile.
const std::vector<FieldSpec> kProfileItems{
    {0, "enabled", T::BOOL},
    {1, "comment", T::STRING},
    {2, "logchanges", T::BOOL},
    {3, "ldap_profiles", T::STRING_LIST},
    {4, "profiles", T::STRING_LIST},
    {5, "protocol", T::STRING},
    {6, "host", T::STRING},
    {7, "path", T::STRING},
    {8, "mimetype", T::STRING},
    {9, "ports", T::PORT_RANGE_LIST},
    {10, "urlcommands", T::STRING_LIST},
    {11, "proxyhost", T::STRING},
    {12, "requestheader", T::STRING},
    {13, "responseheader", T::STRING},
    {14, "months", T::STRING_RANGE},
    {15, "days", T::INT_RANGE},
    {16, "weekdays", T::STRING_RANGE},
    {17, "hours", T::INT_RANGE},
    {18, "minutes", T::INT_RANGE},
    {19, "timemode", T::STRING_SELECT_ONE},
    {20, "addprofiles", T::STRING_LIST},
    {21, "removeprofiles", T::STRING_LIST},
};

/// The access-log record holds at most this many characters of profile names.
constexpr size_t kLogProfilesMax = 2044;

/// Compiles a non-empty pattern; false when it does not compile.
bool pattern_compile(const std::string& text, RegexPtr& out) {
    // An empty text leaves the pattern null, which pattern_holds treats as no condition.
    if (text.empty()) return true;
    out = reg_compile(text, 1);
    return out != nullptr;
}

/// Puts an active pair's members into the bounds.
void window_pair(const Field& f, TmField TmPartial::*part, TmPartial& start, TmPartial& end) {
    // An inactive field leaves both bounds unspecified, so that unit of time does not limit the
    // window.
    if (!f.active) return;
    start.*part = {true, f.value};
    end.*part = {true, f.value2};
}

/// A rule from an item; nullopt when one of its expressions does not compile, so that a broken
/// pattern never makes its condition hold.
std::optional<Profile> profile_from_item(const Item& item) {
    const FieldVector& f = item.fields;
    Profile p;
    p.enabled = f[0].value != 0;
    p.logchanges = f[2].value == 1;
    p.ldap_profiles = f[3].strings;
    p.profiles = f[4].strings;
    // The chain stops at the first pattern that fails to compile; the rule is then left out of the
    // rules altogether, not kept as a disabled rule.
    bool compiled = pattern_compile(f[5].text, p.protocol) && pattern_compile(f[6].text, p.host) &&
                    pattern_compile(f[7].text, p.path) && pattern_compile(f[8].text, p.mimetype) &&
                    pattern_compile(f[11].text, p.proxyhost) &&
                    pattern_compile(f[12].text, p.requestheader) &&
                    pattern_compile(f[13].text, p.responseheader);
    if (!compiled) {
        putlog(LOG_ERRORS, profile_texts::kEntryDisabled, f[1].text.c_str());
        return std::nullopt;
    }
    p.ports = f[9].port_ranges;
    p.urlcommands = f[10].strings;
    // For example hours 8 to 17 gives start.hour {true, 8} and end.hour {true, 17}.
    window_pair(f[14], &TmPartial::month, p.start, p.end);
    window_pair(f[15], &TmPartial::mday, p.start, p.end);
    window_pair(f[16], &TmPartial::wday, p.start, p.end);
    window_pair(f[17], &TmPartial::hour, p.start, p.end);
    window_pair(f[18], &TmPartial::min, p.start, p.end);
    p.timemode = f[19].value != 0;
    p.addprofiles = f[20].strings;
    p.removeprofiles = f[21].strings;
    return p;
}

bool pattern_holds(const RegexPtr& pattern, bool present, std::string_view subject) {
    // A null pattern holds; a set pattern needs its subject present and matching, so a host
    // pattern fails for a request without a host name.
    return !pattern || (present && pattern->search(subject));
}

bool url_commands_hold(const Profile& p, const ProfileRequest& r) {
    // An empty list holds; otherwise the client needs URL-command rights and at least one of its
    // commands listed.
    if (p.urlcommands.empty()) return true;
    if (!r.url_commands_allowed) return false;
    for (const auto& command : r.url_commands)
        if (p.urlcommands.has(command)) return true;
    return false;
}

bool window_holds(const Profile& p, const std::tm& now) {
    return p.timemode ? in_alltimerange(now, p.start, p.end)
                      : in_absolutetimerange(now, p.start, p.end);
}

/// Conditions 4 to 13 of a rule, in order, stopping at the first that fails.
bool request_holds(const Profile& p, const ProfileRequest& r, const std::tm& now) {
    // Unlike the patterns, a port list passes when there is no request header yet.
    if (!p.ports.empty() && r.has_request_header && !p.ports.has(r.port)) return false;
    if (!pattern_holds(p.mimetype, r.has_response_header && r.content_type.has_value(),
                       r.content_type.value_or("")))
        return false;
    if (!pattern_holds(p.requestheader, r.has_request_header, r.request_header)) return false;
    if (!pattern_holds(p.responseheader, r.has_response_header, r.response_header)) return false;
    if (!pattern_holds(p.protocol, r.has_request_header, r.scheme)) return false;
    if (!pattern_holds(p.host, r.has_request_header && !r.host.empty(), r.host)) return false;
    if (!pattern_holds(p.path, r.has_request_header, r.path)) return false;
    if (!url_commands_hold(p, r)) return false;
    // This condition does not depend on has_request_header; without a proxy_host function the
    // pattern is searched in an empty string.
    if (p.proxyhost && !p.proxyhost->search(r.proxy_host ? r.proxy_host() : std::string()))
        return false;
    return window_holds(p, now);
}

void rule_apply(const Profile& p, StringList& profiles) {
    // Names already held are skipped and not logged; adds run before removes, so a name in both
    // lists ends up removed.
    for (const auto& name : p.addprofiles) {
        if (profiles.has(name)) continue;
        profiles.push_back(name);
        if (p.logchanges) StringList::show_p(profile_texts::kAdded, name);
    }
    for (const auto& name : p.removeprofiles) {
        // The removal is logged even when the connection did not hold the name.
        if (p.logchanges) StringList::show_p(profile_texts::kRemoved, name);
        profiles.remove(name);
    }
}

}  // namespace

// Worked cases with want {"!guest", "staff"}: have {"staff"} holds, have {"guest"} fails, have
// {"other"} holds because want has a negated name, and an empty have fails before the loop.
bool profile_find(const StringList& have, const StringList& want) {
    if (want.empty()) return true;
    if (have.empty()) return false;
    bool negated_seen = false;
    for (const auto& element : want) {
        // An empty element is not negated and matches only an empty name.
        bool negated = !element.empty() && element[0] == '!';
        negated_seen = negated_seen || negated;
        std::string_view name = negated ? std::string_view(element).substr(1) : element;
        if (have.has(name)) return !negated;
    }
    return negated_seen;
}

ProfileSection::ProfileSection() : SettingsSection("profiles", 0) {
    publish(settings_build());
}

ProfileSection::ProfileSection(const tinyxml2::XMLDocument& schema)
    : SettingsSection(schema, "profiles", 0) {
    publish(settings_build());
}

const std::vector<FieldSpec>& ProfileSection::item_layout() {
    return kProfileItems;
}

std::shared_ptr<const ProfileSettings> ProfileSection::settings_build() const {
    auto s = std::make_shared<ProfileSettings>();
    if (subsections.empty()) return s;
    FRELLA_ASSERT(subsections[0].fields.size() >= kProfileItems.size());
    for (const auto& item : subsections[0].items)
        if (auto rule = profile_from_item(item)) s->rules.push_back(std::move(*rule));
    // any_enabled is computed after broken rules were dropped, so it counts only rules that
    // compiled.
    for (const auto& rule : s->rules)
        if (rule.enabled) s->any_enabled = true;
    return s;
}

void ProfileSection::update() {
    publish(settings_build());
}

void ProfileSection::rules_apply(ProfileContext& connection, const ProfileRequest& request,
                                 const std::tm& now) const {
    SettingsView<ProfileSettings> current = settings(connection.config);
    // Each rule sees the profiles as changed by earlier rules, so a rule can add a name that lets
    // a later rule match.
    for (const auto& p : current->rules) {
        if (!p.enabled) continue;
        if (!profile_find(connection.ldap_profiles, p.ldap_profiles)) continue;
        if (!profile_find(connection.profiles, p.profiles)) continue;
        if (!request_holds(p, request, now)) continue;
        rule_apply(p, connection.profiles);
    }
}

void ProfileSection::profiles_update(ProfileContext& connection,
                                     const ProfileRequest& request) const {
    // Without any enabled rule the clock is not read at all.
    if (settings(connection.config)->any_enabled) {
        std::time_t t = std::time(nullptr);
        std::tm now{};
        localtime_r(&t, &now);
        rules_apply(connection, request, now);
    }
    // The category adjustment runs even when no rule pass took place.
    if (request.category_adjust) request.category_adjust(connection);
    connection.log_profiles = connection.profiles.join(",");
    // The joined text is cut to 2044 characters, which may split a name.
    if (connection.log_profiles.size() > kLogProfilesMax)
        connection.log_profiles.resize(kLogProfilesMax);
}
