// Cookie filter: decides, line by line, whether a Cookie line may go to a server and whether a
// Set-Cookie line may reach the client.
#include "filters/cookies.h"

#include <strings.h>

#include <cstdlib>

#include "config/profile.h"
#include "filters/cookies_texts.h"
#include "filters/filter_page.h"
#include "filters/order.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/urlcommand.h"
#include "logging/log.h"
#include "runtime/assert.h"
#include "runtime/options.h"
#include "runtime/time_window.h"

using namespace cookies_texts;

namespace {

using T = FieldType;

// settings_build reads globals[0] and globals[1] by position, so these indices must stay in step
// with that code.
const std::vector<FieldSpec> kCookieGlobals{
    {0, "enabled", T::BOOL},
    {1, "order", T::BOOL},
};

// cookie_from_item reads f[0] to f[13] by these indices; reordering a row here without changing it
// there mixes up the fields.
const std::vector<FieldSpec> kCookieItems{
    {0, "enabled", T::BOOL},
    {1, "comment", T::STRING},
    {2, "ldap_profiles", T::STRING_LIST},
    {3, "profiles", T::STRING_LIST},
    {4, "years", T::INT_RANGE},
    {5, "months", T::STRING_RANGE},
    {6, "days", T::INT_RANGE},
    {7, "weekdays", T::STRING_RANGE},
    {8, "hours", T::INT_RANGE},
    {9, "minutes", T::INT_RANGE},
    {10, "domain", T::STRING},
    {11, "path", T::STRING},
    {12, "direction", T::INT},
    {13, "timemode", T::INT},
};

// Only spaces and tabs count as blanks; an all-blank part gives an empty view, which Parse skips.
std::string_view trim(std::string_view text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Sizes are compared first because strncasecmp looks only at a.size() bytes: "pat" against "path"
// would otherwise match.
bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

/// Reads an expiry date in one of the accepted forms; two-digit years 69-99 are 1969-1999.
bool expiry_parse(const std::string& text, struct tm& out) {
    // The first format that consumes the whole text with a year from 1900 on wins. For "Wed,
    // 09-Jun-21 10:18:14 GMT" the long form reads year 21, tm_year -1879, so it is skipped and the
    // short form yields 2021.
    for (const char* format : {kExpiryLong, kExpiryShort, kExpiryRfc}) {
        struct tm parsed {};
        const char* end = strptime(text.c_str(), format, &parsed);
        // A two-digit year read as four digits lands before 1900: the next form reads it.
        if (end == nullptr || *end != '\0' || parsed.tm_year < 0) continue;
        // The weekday written in the text is not trusted: it is computed from the date.
        const time_t when = timegm(&parsed);
        gmtime_r(&when, &out);
        return true;
    }
    return false;
}

// Copies a range field's two bounds into the window; an inactive field leaves both unspecified.
// The year offset turns 2024-2025 into tm_year form, 124-125.
void window_pair(const Field& f, TmField TmPartial::*part, TmPartial& start, TmPartial& end,
                 int offset = 0) {
    if (!f.active) return;
    start.*part = {true, f.value - offset};
    end.*part = {true, f.value2 - offset};
}

// A window with no component specified accepts any date, so cookie_matches skips the time test
// entirely.
bool window_set(const TmPartial& p) {
    return p.year.specified || p.month.specified || p.mday.specified || p.wday.specified ||
           p.hour.specified || p.min.specified;
}

// Builds one allow or deny entry from a configured item in the layout of kCookieItems.
Cookie cookie_from_item(const Item& item) {
    const FieldVector& f = item.fields;
    Cookie entry;
    entry.enabled = f[0].value != 0;
    entry.comment = f[1].text;
    entry.ldap_profiles = f[2].strings;
    entry.profiles = f[3].strings;
    window_pair(f[4], &TmPartial::year, entry.start, entry.end, 1900);
    window_pair(f[5], &TmPartial::month, entry.start, entry.end);
    window_pair(f[6], &TmPartial::mday, entry.start, entry.end);
    window_pair(f[7], &TmPartial::wday, entry.start, entry.end);
    window_pair(f[8], &TmPartial::hour, entry.start, entry.end);
    window_pair(f[9], &TmPartial::min, entry.start, entry.end);
    entry.domain = f[10].text;
    entry.path = f[11].text;
    entry.direction = f[12].value;
    entry.timemode = f[13].value;
    bool compiled = filters_pattern_compile(entry.domain, entry.domain_expression);
    // The compile call comes before "&&" so the path is compiled even when the domain pattern
    // failed.
    compiled = filters_pattern_compile(entry.path, entry.path_expression) && compiled;
    // The entry is logged by its comment when filters_entry_disable, given both the compile result
    // and the enabled flag, reports true.
    if (filters_entry_disable(compiled, entry.enabled))
        putlog(LOG_ERRORS | LOG_COOKIE, kEntryDisabled, filters_entry_name(entry.comment));
    return entry;
}

/// The moment an incoming cookie is tested against a window: its expiry date, or now for a
/// cookie that has none (it lasts the session).
struct tm cookie_moment(const CookieHeader& cookie) {
    // Called only for incoming cookies, after a window is known to be set.
    if (cookie.has_expiry) return cookie.expiry;
    time_t now = time(nullptr);
    struct tm out {};
    gmtime_r(&now, &out);
    return out;
}

// Tests run in order: enabled, direction (COOKIE_BOTH matches either), both profile lists, and for
// incoming lines only, the time window, domain and path.
bool cookie_matches(const Cookie& entry, int direction, const ClientConnection& connection,
                    const CookieHeader& cookie) {
    if (!entry.enabled) return false;
    if (entry.direction != COOKIE_BOTH && entry.direction != direction) return false;
    if (!profile_find(connection.ldap_profiles, entry.ldap_profiles) ||
        !profile_find(connection.profiles, entry.profiles))
        return false;
    // Outgoing Cookie lines are judged on direction and profiles alone.
    if (direction != COOKIE_INCOMING) return true;
    if (window_set(entry.start) || window_set(entry.end)) {
        const struct tm moment = cookie_moment(cookie);
        // timemode 0 tests the moment against one absolute span; any other value uses
        // in_alltimerange instead.
        bool inside = entry.timemode != 0 ? in_alltimerange(moment, entry.start, entry.end)
                                          : in_absolutetimerange(moment, entry.start, entry.end);
        if (!inside) return false;
    }
    // Without a compiled expression the domain is not tested; the same holds for the path below.
    if (entry.domain_expression && !entry.domain_expression->search(cookie.domain)) return false;
    return !entry.path_expression || entry.path_expression->search(cookie.path);
}

}  // namespace

CookieHeader::CookieHeader(std::string_view text, bool outgoing) : outgoing_(outgoing) {
    Parse(text);
}

// Returns true when the pair was stored in a field, so Parse does not also keep it among the
// attributes. In a Set-Cookie line both "Path" and "$Path" are taken; in a Cookie line only
// "$Path".
bool CookieHeader::take_attribute(std::string_view name, std::string_view value) {
    // In a Cookie line the plain names are cookies of the site's own; only the "$" forms are
    // attributes there.
    const bool dollar = !name.empty() && name.front() == '$';
    if (outgoing_ && !dollar) return false;
    std::string_view bare = dollar ? name.substr(1) : name;
    if (iequal(bare, "version")) {
        // atoi yields 0 for a non-numeric value, and Build omits a version of 0.
        version = std::atoi(std::string(value).c_str());
    } else if (iequal(bare, "domain")) {
        domain.assign(value);
    } else if (iequal(bare, "path")) {
        path.assign(value);
    } else if (iequal(bare, "expires")) {
        // An unreadable date returns false, so Parse keeps the pair as an ordinary attribute and
        // has_expiry stays as it was.
        if (!expiry_parse(std::string(value), expiry)) {
            // One warning a line: a hostile peer can repeat the attribute a thousand times.
            if (!expiry_warned_)
                putlog(LOG_WARNINGS | LOG_COOKIE, kBadExpiry, kParseName,
                       std::string(value).c_str());
            expiry_warned_ = true;
            return false;
        }
        has_expiry = true;
    } else {
        return false;
    }
    return true;
}

void CookieHeader::Parse(std::string_view text) {
    if (options().loglevel & LOG_DEBUG) putlog(LOG_DEBUG | LOG_COOKIE, kParse, kParseName, kMasked);
    size_t pos = 0;
    // The "<=" lets the text after the last ';' be read; a trailing ';' only adds an empty part,
    // which is skipped. "a=1; Secure; Path=/" yields attributes a=1 and Secure, and path "/".
    while (pos <= text.size()) {
        size_t semi = text.find(';', pos);
        if (semi == std::string_view::npos) semi = text.size();
        std::string_view part = trim(text.substr(pos, semi - pos));
        pos = semi + 1;
        if (part.empty()) continue;
        size_t eq = part.find('=');
        // A part without "=" is a flag (Secure, HttpOnly); one with an empty value is kept too:
        // "sid=; Max-Age=0" is how a site logs a user out.
        if (eq == std::string_view::npos) {
            attributes.push_back({std::string(part), {}, false});
            continue;
        }
        std::string_view name = trim(part.substr(0, eq));
        std::string_view value = trim(part.substr(eq + 1));
        // An empty value is never taken as an attribute: "Path=" stays in attributes with an empty
        // value.
        if (!value.empty() && take_attribute(name, value)) continue;
        attributes.push_back({std::string(name), std::string(value), true});
    }
}

std::string CookieHeader::Build() const {
    std::string out;
    // No attributes means an empty result, even when domain, path or expiry were parsed.
    if (attributes.empty()) return out;
    for (const CookieAttribute& a : attributes) {
        if (!out.empty()) out += "; ";
        out += a.name;
        if (a.has_value) out += "=" + a.value;
    }
    const char* prefix = outgoing_ ? "$" : "";
    if (!domain.empty()) out += std::string("; ") + prefix + "domain=" + domain;
    if (!path.empty()) out += std::string("; ") + prefix + "path=" + path;
    if (has_expiry) {
        char date[64];
        strftime(date, sizeof date, kExpiryLong, &expiry);
        // Unlike domain, path and version, the expiry is written without the "$" prefix, and
        // always in the kExpiryLong form.
        out += std::string("; expires=") + date;
    }
    if (version != 0) out += std::string("; ") + prefix + "version=" + std::to_string(version);
    if (options().loglevel & LOG_DEBUG) putlog(LOG_DEBUG | LOG_COOKIE, kBuild, kBuildName, kMasked);
    return out;
}

// Publishing here gives settings() a snapshot before the first update().
CookieSection::CookieSection() : SettingsSection("cookies-filtering", 0) {
    publish(settings_build());
}

CookieSection::CookieSection(const tinyxml2::XMLDocument& schema)
    : SettingsSection(schema, "cookies-filtering", 0) {
    publish(settings_build());
}

const std::vector<FieldSpec>& CookieSection::global_layout() {
    return kCookieGlobals;
}
const std::vector<FieldSpec>& CookieSection::item_layout() {
    return kCookieItems;
}

// Subsection 0 holds the allow list and subsection 1 the deny list; the asserts guard the
// positional reads below.
std::shared_ptr<const CookieSettings> CookieSection::settings_build() const {
    FRELLA_ASSERT(globals.size() >= kCookieGlobals.size());
    FRELLA_ASSERT(subsections.size() >= 2);
    for (size_t list = 0; list < 2; ++list)
        FRELLA_ASSERT(subsections[list].fields.size() >= kCookieItems.size());
    auto s = std::make_shared<CookieSettings>();
    s->enabled = globals[0].value;
    s->order = globals[1].value;
    for (const auto& item : subsections[0].items) s->allow.push_back(cookie_from_item(item));
    for (const auto& item : subsections[1].items) s->deny.push_back(cookie_from_item(item));
    return s;
}

void CookieSection::update() {
    publish(settings_build());
}

bool CookieSection::filtering(const ClientConnection& connection) const {
    if (connection.txn.bypass_mask & BYPASS_COOKIE) return false;
    return settings(connection.config)->enabled != 0;
}

// Bypassed or disabled connections pass; otherwise the line passes only when order_check returns
// null for these lists.
bool CookieSection::check(int direction, const ClientConnection& connection,
                          const CookieHeader& cookie) const {
    if (connection.txn.bypass_mask & BYPASS_COOKIE) return true;
    const SettingsView<CookieSettings> current = settings(connection.config);
    if (current->enabled == 0) return true;
    return order_check(current->order != 0, current->allow, current->deny, default_,
                       [&](const Cookie& entry, bool) {
                           return cookie_matches(entry, direction, connection, cookie);
                       }) == nullptr;
}

// When filtering is off the line is not parsed at all; the value argument is left untouched
// because lines are never rebuilt.
int cookies_header_filter(void* self, ClientConnection& connection, const HeaderLine& line,
                          bool outgoing, std::string& /*value*/) {
    const auto& section = *static_cast<const CookieSection*>(self);
    // A line the filter will not judge is not parsed either: parsing costs and logs.
    if (!section.filtering(connection)) return 0;
    const CookieHeader cookie(line.value, outgoing);
    return section.check(outgoing ? COOKIE_OUTGOING : COOKIE_INCOMING, connection, cookie) ? 0 : -1;
}
