// Cookie filter: decides, line by line, whether a Cookie line may go to a server and whether a
// Set-Cookie line may reach the client.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "config/regexp.h"
#include "config/section.h"
#include "runtime/time_window.h"

struct ClientConnection;
struct HeaderLine;

/// `Cookie::direction` values and the direction argument of CookieSection::check.
enum : int32_t { COOKIE_INCOMING = 0, COOKIE_OUTGOING = 1, COOKIE_BOTH = 2 };

/// One part of a cookie line: a cookie or an attribute. A flag attribute (HttpOnly, Secure,
/// Partitioned) has no "=" and is written back without one.
struct CookieAttribute {
    std::string name;
    std::string value;
    bool has_value = true;
};

/// The parsed value of one Cookie or Set-Cookie line.
class CookieHeader {
public:
    /// Parses a Set-Cookie value (outgoing false) or a Cookie value (outgoing true). In a Cookie
    /// line only the "$"-prefixed names are attributes: a cookie named path is a cookie.
    explicit CookieHeader(std::string_view text, bool outgoing = false);

    /// The normalised value: the parts in order, then domain, path, expiry and version.
    std::string Build() const;

    bool has_expiry = false;
    int version = 0;
    std::vector<CookieAttribute> attributes;
    std::string domain;
    std::string path;
    struct tm expiry {};

private:
    void Parse(std::string_view text);
    bool take_attribute(std::string_view name, std::string_view value);

    bool outgoing_ = false;
    bool expiry_warned_ = false;  ///< a bad expiry of this line was logged
};

/// One entry of the allow or deny list.
struct Cookie {
    bool enabled = true;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    TmPartial start, end;  ///< the expiry window; no component specified: any date
    std::string domain;
    std::string path;
    RegexPtr domain_expression;
    RegexPtr path_expression;
    int32_t direction = COOKIE_BOTH;
    int32_t timemode = 0;  ///< 0 absolute window, otherwise recurring
};

/// The cookie section's settings, one immutable snapshot.
struct CookieSettings {
    std::vector<Cookie> allow;
    std::vector<Cookie> deny;
    int32_t enabled = 0;
    int32_t order = 0;
};

/// The section "cookies-filtering".
class CookieSection : public SettingsSection<CookieSettings> {
public:
    CookieSection();
    /// From a given schema document (tests).
    explicit CookieSection(const tinyxml2::XMLDocument& schema);

    void update() override;

    /// Whether lines of this connection are judged at all: the section is on and not bypassed.
    bool filtering(const ClientConnection& connection) const;

    /// Whether a cookie line may pass: direction COOKIE_INCOMING for a Set-Cookie of a response,
    /// COOKIE_OUTGOING for a Cookie of a request.
    bool check(int direction, const ClientConnection& connection, const CookieHeader& cookie) const;

    static const std::vector<FieldSpec>& global_layout();
    static const std::vector<FieldSpec>& item_layout();

private:
    std::shared_ptr<const CookieSettings> settings_build() const;

    const Cookie default_;
};

/// The header writer's cookie decision (installed with header_set_cookie_filter; self: the
/// CookieSection): 0, the line passes byte for byte, or -1, it is dropped. Lines are never
/// rebuilt: a rebuilt line could lose what the filter does not understand.
int cookies_header_filter(void* self, ClientConnection& connection, const HeaderLine& line,
                          bool outgoing, std::string& value);
