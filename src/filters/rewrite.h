// Rewriter: search and replace with regular expressions in request and response headers and
// bodies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/regexp.h"
#include "config/section.h"
#include "http/stages.h"
#include "http/urlcommand.h"

struct ClientConnection;
class Filebuf;

/// What a rewrite entry acts on (`Rewrite::apply_to` bits, and the kind of a call).
enum : uint32_t {
    REWRITE_REQUEST_HEADER = 0x1,
    REWRITE_RESPONSE_HEADER = 0x2,
    REWRITE_RESPONSE_BODY = 0x4,
    REWRITE_REQUEST_BODY = 0x8,
};

/// One rewrite entry.
struct Rewrite {
    bool enabled = false;
    std::string comment;
    StringList profiles;
    std::string mimetype;
    RegexPtr mimetype_expression;  ///< none: any type
    std::string pattern;
    RegexPtr expression;  ///< none: the entry never acts
    std::string replacement;
    uint32_t apply_to = REWRITE_RESPONSE_BODY;
};

/// The rewrite section's settings, one immutable snapshot.
struct RewriteSettings {
    std::vector<Rewrite> entries;
    int32_t enabled = 0;
    /// Whether the section is on and some enabled entry rewrites response bodies.
    bool rewrites_bodies = false;
};

/// The section "rewrite".
class RewriteSection : public SettingsSection<RewriteSettings> {
public:
    RewriteSection();
    /// From a given schema document (tests).
    explicit RewriteSection(const tinyxml2::XMLDocument& schema);

    void update() override;

    /// True when some applicable entry for kind has a compiled pattern.
    bool check_match(const ClientConnection& connection, uint32_t kind) const;
    /// Rewrites buffer in place with every applicable entry for kind, in order; true when at
    /// least one applicable entry with a compiled pattern existed.
    bool rewrite_do(ClientConnection& connection, Filebuf& buffer, uint32_t kind) const;

    /// Whether some enabled entry rewrites response bodies.
    bool rewrites_bodies() const { return settings()->rewrites_bodies; }

    static const std::vector<FieldSpec>& global_layout();
    static const std::vector<FieldSpec>& item_layout();

private:
    std::shared_ptr<const RewriteSettings> settings_build() const;
};

// The processors act for the RewriteSection they are registered with (self).

/// Request-modify processor: rewrites a request body that is held (kind 0x8). Returns 0; asked
/// with no buffer, 1 when a request-body entry applies, so that the body is held.
Verdict rewrite_reqmod(void* self, ClientConnection* connection, Filebuf* buffer);
/// Response-modify processor: rewrites the buffered response body (kind 0x4).
Verdict rewrite_respmod(void* self, ClientConnection* connection, Filebuf* buffer);
/// Buffer-check processor: 1 when a body entry applies, so the body must be buffered.
Verdict rewrite_buffcheck(void* self, ClientConnection* connection, Filebuf* buffer);
/// Request-header processor: rewrites the request header text (kind 0x1).
Verdict rewrite_reqheader(void* self, ClientConnection* connection, Filebuf* buffer);
/// Response-header processor: rewrites the response header text (kind 0x2).
Verdict rewrite_respheader(void* self, ClientConnection* connection, Filebuf* buffer);
