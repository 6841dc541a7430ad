// Keyword filter: scores response bodies by the keywords they contain and blocks those whose
// score reaches a threshold.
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

/// One keyword entry.
struct Keyword {
    bool enabled = false;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    std::string mimetype;
    RegexPtr mimetype_expression;  ///< none: any type
    std::string keyword;
    RegexPtr keyword_expression;  ///< none: scores without looking at the body
    int score = 0;
};

/// The keyword section's settings, one immutable snapshot.
struct KeywordSettings {
    std::vector<Keyword> entries;
    int32_t enabled = 0;
    int32_t threshold = 0;
    std::string block_template;  ///< empty: the built-in block page
    /// Whether the section is on and some enabled entry looks at bodies.
    bool reads_bodies = false;

    /// The response's score under these settings (see KeywordSection::check).
    int score(const ClientConnection& connection, const Filebuf* body) const;
};

/// The section "keywords-filtering".
class KeywordSection : public SettingsSection<KeywordSettings> {
public:
    KeywordSection();
    /// From a given schema document (tests).
    explicit KeywordSection(const tinyxml2::XMLDocument& schema);

    void update() override;

    /// True when the response must be buffered to be judged: an applicable entry looks at the
    /// body, or the entries that do not already reach the threshold (the page must be held back
    /// to be replaced by the block page).
    bool check_match(const ClientConnection& connection) const;
    /// The response's score; body none scores the entries without looking at it. The whole
    /// body is searched, NUL bytes included.
    int check(const ClientConnection& connection, const Filebuf* body) const;
    /// Scores the response and, at or above the threshold, answers with the block page (403)
    /// and fills the access-log record. True when it blocked.
    bool check_and_block(ClientConnection& connection, const Filebuf* body) const;
    /// Whether some enabled entry looks at bodies.
    bool reads_bodies() const { return settings()->reads_bodies; }
    /// Answers with the score page for body.
    void score_show(ClientConnection& connection, const Filebuf* body) const;

    static const std::vector<FieldSpec>& global_layout();
    static const std::vector<FieldSpec>& item_layout();

private:
    std::shared_ptr<const KeywordSettings> settings_build() const;
};

/// Buffer-check processor (self: the KeywordSection): 1 when the body must be buffered for the
/// keyword filter.
Verdict keyword_buffcheck(void* self, ClientConnection* connection, Filebuf* buffer);
/// Response-check processor (self: the KeywordSection): 1 when the response was blocked (and
/// answered).
Verdict keyword_respcheck(void* self, ClientConnection* connection, Filebuf* buffer);
/// Hook before response modification (self: the KeywordSection; connection, body): answers the
/// URL command "score" with the score page; 1 when it did.
Verdict keyword_prerespmod(void* self, void* connection, void* body);
