// Keyword filter: scores response bodies by the keywords they contain and blocks those whose
// score reaches a threshold.
#include "filters/keyword.h"

#include <algorithm>
#include <climits>

#include "config/profile.h"
#include "filters/filter_page.h"
#include "filters/keyword_texts.h"
#include "http/connection.h"
#include "logging/log.h"
#include "net/filebuf.h"
#include "runtime/assert.h"

using namespace keyword_texts;

namespace {

using T = FieldType;

// Field positions here must match the indexes settings_build reads: 0 enabled, 1 threshold, 2 the
// block template name.
const std::vector<FieldSpec> kKeywordGlobals{
    {0, "enabled", T::BOOL},
    {1, "threshold", T::INT},
    {2, "template", T::STRING},
};

// keyword_from_item reads these fields by position, so reordering them means changing its f[n]
// indexes too.
const std::vector<FieldSpec> kKeywordItems{
    {0, "enabled", T::BOOL},
    {1, "comment", T::STRING},
    {2, "ldap_profiles", T::STRING_LIST},
    {3, "profiles", T::STRING_LIST},
    {4, "mimetype", T::STRING},
    {5, "keyword", T::STRING},
    {6, "score", T::INT},
};

// An empty mimetype or keyword leaves its expression null, which keyword_applies and score treat
// as any type and as scoring without the body.
Keyword keyword_from_item(const Item& item) {
    const FieldVector& f = item.fields;
    Keyword entry;
    entry.enabled = f[0].value != 0;
    entry.comment = f[1].text;
    entry.ldap_profiles = f[2].strings;
    entry.profiles = f[3].strings;
    entry.mimetype = f[4].text;
    entry.keyword = f[5].text;
    entry.score = f[6].value;
    bool compiled = true;
    if (!entry.mimetype.empty())
        compiled = (entry.mimetype_expression = reg_compile(entry.mimetype, 1)) != nullptr;
    // The assignment sits left of the &&, so the keyword is compiled even after the mimetype
    // failed, and a failure of either leaves compiled false.
    if (!entry.keyword.empty())
        compiled =
            (entry.keyword_expression = reg_compile(entry.keyword, 1)) != nullptr && compiled;
    // Left out, a condition that does not compile would make the entry score every response.
    if (!compiled && entry.enabled) {
        entry.enabled = false;
        putlog(LOG_ERRORS | LOG_KEYWORD, kEntryDisabled,
               entry.comment.empty() ? "(no comment)" : entry.comment.c_str());
    }
    return entry;
}

// Without a response header the mimetype pattern is searched in an empty view instead of
// dereferencing null.
std::string_view response_type(const ClientConnection& connection) {
    return connection.txn.response ? std::string_view(connection.txn.response->content_type)
                                   : std::string_view();
}

// Tests everything but the body: the enabled flag, both profile lists, then the mimetype pattern
// if there is one.
bool keyword_applies(const Keyword& entry, const ClientConnection& connection) {
    if (!entry.enabled) return false;
    if (!profile_find(connection.ldap_profiles, entry.ldap_profiles) ||
        !profile_find(connection.profiles, entry.profiles))
        return false;
    return !entry.mimetype_expression ||
           entry.mimetype_expression->search(response_type(connection));
}

// Connections that are null or have no request header yield null, so every processor below lets
// them continue untouched.
ClientConnection* answerable(ClientConnection* connection) {
    return connection != nullptr && connection->txn.request ? connection : nullptr;
}

bool score_asked(const ClientConnection& connection) {
    return url_command_find(connection.txn.url_commands, kScoreCommand) != nullptr;
}

}  // namespace

KeywordSection::KeywordSection() : SettingsSection("keywords-filtering", 0) {
    publish(settings_build());
}

KeywordSection::KeywordSection(const tinyxml2::XMLDocument& schema)
    : SettingsSection(schema, "keywords-filtering", 0) {
    publish(settings_build());
}

const std::vector<FieldSpec>& KeywordSection::global_layout() {
    return kKeywordGlobals;
}
const std::vector<FieldSpec>& KeywordSection::item_layout() {
    return kKeywordItems;
}

std::shared_ptr<const KeywordSettings> KeywordSection::settings_build() const {
    // The asserts guard the fixed indexes below against a schema with fewer globals, no item list,
    // or fewer item fields.
    FRELLA_ASSERT(globals.size() >= kKeywordGlobals.size());
    FRELLA_ASSERT(!subsections.empty());
    FRELLA_ASSERT(subsections[0].fields.size() >= kKeywordItems.size());
    auto s = std::make_shared<KeywordSettings>();
    s->enabled = globals[0].value;
    s->threshold = globals[1].value;
    s->block_template = globals[2].text;
    for (const auto& item : subsections[0].items) s->entries.push_back(keyword_from_item(item));
    // Entries disabled at load because a pattern failed do not count here, since keyword_from_item
    // cleared their enabled flag.
    s->reads_bodies =
        s->enabled != 0 && std::any_of(s->entries.begin(), s->entries.end(), [](const Keyword& e) {
            return e.enabled && e.keyword_expression;
        });
    return s;
}

void KeywordSection::update() {
    publish(settings_build());
}

// Adds the scores of every applicable entry; an entry with a keyword counts only when it matches
// the body, or unconditionally when body is null. Scores may be negative.
int KeywordSettings::score(const ClientConnection& connection, const Filebuf* body) const {
    if (enabled == 0 || (connection.txn.bypass_mask & BYPASS_KEYWORD)) return 0;
    // Summed in 64 bits, then clamped: two entries of INT_MAX give 2*INT_MAX, which is returned as
    // INT_MAX instead of wrapping.
    int64_t total = 0;
    for (const Keyword& entry : entries) {
        if (!keyword_applies(entry, connection)) continue;
        if (entry.keyword_expression && body != nullptr &&
            !entry.keyword_expression->search(body->view()))
            continue;
        total += entry.score;
    }
    return static_cast<int>(std::clamp<int64_t>(total, INT_MIN, INT_MAX));
}

// Any applicable entry with a keyword forces buffering at once, so reaching the score call means
// only body-free entries apply, and passing a null body cannot count an unsearched keyword.
bool KeywordSection::check_match(const ClientConnection& connection) const {
    const SettingsView<KeywordSettings> current = settings(connection.config);
    if (current->enabled == 0 || (connection.txn.bypass_mask & BYPASS_KEYWORD)) return false;
    for (const Keyword& entry : current->entries)
        if (entry.keyword_expression && keyword_applies(entry, connection)) return true;
    // Entries without a keyword score without the body; only a response they block has to be
    // held back, to be replaced by the block page.
    int score = current->score(connection, nullptr);
    // The score > 0 test keeps a zero or negative threshold from holding back every response whose
    // score is 0.
    return score > 0 && score >= current->threshold;
}

int KeywordSection::check(const ClientConnection& connection, const Filebuf* body) const {
    return settings(connection.config)->score(connection, body);
}

bool KeywordSection::check_and_block(ClientConnection& connection, const Filebuf* body) const {
    // A body too large to hold is offered without a buffer: there are no words to score, and
    // entries that test the body must not count as matched.
    if (body == nullptr) return false;
    const SettingsView<KeywordSettings> current = settings(connection.config);
    const int score = current->score(connection, body);
    const int threshold = current->threshold;
    // A zero score sets no variables; any other score fills THRESHOLD and SCORE even when it stays
    // below, e.g. threshold 10, score 7 sets both and returns false.
    if (score == 0) return false;
    connection.txn.variables["THRESHOLD"] = std::to_string(threshold);
    connection.txn.variables["SCORE"] = std::to_string(score);
    if (score < threshold) return false;
    // Copied out as a std::string; kDefaultTemplate is used when the snapshot names no template.
    const std::string page =
        current->block_template.empty() ? kDefaultTemplate : current->block_template;
    connection.txn.variables.erase("FILTER");
    connection.txn.variables.erase("REASON");
    connection.txn.variables["FILTER"] = kFilterName;
    connection.txn.variables["REASON"] = filters_format(kReason, score, threshold);
    putlog(LOG_KEYWORD, kBlocked, connection.ip.c_str(), score, threshold);
    filters_refuse(connection, page, kLogFilter, std::to_string(score));
    return true;
}

void KeywordSection::score_show(ClientConnection& connection, const Filebuf* body) const {
    // Dereferences the request without a check; keyword_prerespmod calls this only after
    // answerable confirmed the request.
    const HttpHeader& request = *connection.txn.request;
    const int score = check(connection, body);
    filters_page_send(
        connection, filters_format(kScoreTitle, request.host.c_str(), request.path.c_str()),
        "<table class=\"list\"><tr><td>" + std::to_string(score) + "</td></tr></table>");
}

// Stop here means the body is to be buffered, not that the response is blocked; the buffer
// argument is ignored.
Verdict keyword_buffcheck(void* self, ClientConnection* connection, Filebuf* /*buffer*/) {
    if (!answerable(connection)) return Verdict::Continue;
    // The score page scores the whole body, so the "score" command holds it back too.
    if (score_asked(*connection) ||
        static_cast<const KeywordSection*>(self)->check_match(*connection))
        return Verdict::Stop;
    return Verdict::Continue;
}

// A null buffer reaches check_and_block, which then neither scores nor blocks.
Verdict keyword_respcheck(void* self, ClientConnection* connection, Filebuf* buffer) {
    if (!answerable(connection)) return Verdict::Continue;
    return static_cast<const KeywordSection*>(self)->check_and_block(*connection, buffer)
               ? Verdict::Stop
               : Verdict::Continue;
}

// first carries the connection and second the body, both cast without type checks; Stop is
// returned only after the score page has been sent.
Verdict keyword_prerespmod(void* self, void* first, void* second) {
    auto* connection = answerable(static_cast<ClientConnection*>(first));
    if (connection == nullptr || !score_asked(*connection)) return Verdict::Continue;
    static_cast<const KeywordSection*>(self)->score_show(*connection,
                                                         static_cast<const Filebuf*>(second));
    return Verdict::Stop;
}
