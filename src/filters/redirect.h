// Redirector: rewrites URLs by regular-expression substitution, answering with a 302, changing
// the request in place, or rewriting the Location of a server's redirect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/regexp.h"
#include "config/section.h"
#include "http/stages.h"
#include "http/urlcommand.h"

struct ClientConnection;

/// `Redirect::coding` bits.
enum : uint32_t {
    REDIRECT_ENCODE = 0x1,        ///< URL-encode the new URL after its first "/"
    REDIRECT_DECODE_FIRST = 0x2,  ///< URL-decode the subject before matching
    REDIRECT_DECODE = 0x4,        ///< URL-decode the new URL after its first "/" (without 0x1)
};

/// `Redirect::apply_to` values.
enum : int { REDIRECT_LOCATION = 0, REDIRECT_REQUEST = 1, REDIRECT_BOTH = 2 };

/// One redirection entry.
struct Redirect {
    bool enabled = false;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    std::string pattern;
    RegexPtr expression;  ///< none: the entry is not used
    std::string replacement;
    int port = -1;  ///< -1 keeps the request's port
    int mode = 0;   ///< 1: answer with a 302; otherwise change the request in place
    uint32_t coding = 0;
    int apply_to = REDIRECT_REQUEST;
};

/// The parts of a new URL for a request changed in place.
struct RedirectTarget {
    std::optional<std::string> scheme;  ///< none: keeps the request's
    std::optional<std::string> host;    ///< none: keeps the request's host
    std::optional<unsigned> port;       ///< given with the host ("host:port")
    std::string path;
};

/// Splits a new URL as the in-place rewrite takes it; none when its host part is malformed.
std::optional<RedirectTarget> redirect_target_parse(std::string_view url);
/// Applies the coding bits 0x1 and 0x4 to the part of url after its first "/" (after "://").
std::string redirect_coding_apply(std::string_view url, uint32_t coding);

/// The redirect section's settings, one immutable snapshot.
struct RedirectSettings {
    std::vector<Redirect> entries;
    int32_t enabled = 0;
};

/// The section "redirect".
class RedirectSection : public SettingsSection<RedirectSettings> {
public:
    RedirectSection();
    /// From a given schema document (tests).
    explicit RedirectSection(const tinyxml2::XMLDocument& schema);

    void update() override;

    /// Works on the request (response false) or on the Location of the prepared 301 or 302
    /// response (true). Returns 1 when it answered the client itself (a 302, or a refusal of a
    /// new URL that is not safe to send), 0 otherwise.
    int redirect_do(ClientConnection& connection, bool response) const;

    static const std::vector<FieldSpec>& global_layout();
    static const std::vector<FieldSpec>& item_layout();

private:
    std::shared_ptr<const RedirectSettings> settings_build() const;
};

/// Route-check processor (self: the RedirectSection): redirects or rewrites the request by the
/// first entry that matches its URL; Stop when the client was answered with a redirection.
Verdict redirect_request_run(void* self, ClientConnection* connection, Filebuf* buffer);
/// Response-filter processor: the Location of a redirecting answer (301, 302) is rewritten as
/// a request's URL would be.
Verdict redirect_response_run(void* self, ClientConnection* connection, Filebuf* buffer);
