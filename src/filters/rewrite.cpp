// Rewriter: search and replace with regular expressions in request and response headers and
// bodies.
#include "filters/rewrite.h"

#include <algorithm>

#include "config/profile.h"
#include "filters/rewrite_texts.h"
#include "http/connection.h"
#include "http/header.h"
#include "logging/log.h"
#include "net/filebuf.h"
#include "runtime/assert.h"
#include "runtime/options.h"

using namespace rewrite_texts;

namespace {

using T = FieldType;

// Index 0 is the one settings_build reads as globals[0].
const std::vector<FieldSpec> kRewriteGlobals{
    {0, "enabled", T::BOOL},
};

// The field numbers are the indices rewrite_from_item reads as f[0] to f[6], so a field moved here
// must be moved there too.
const std::vector<FieldSpec> kRewriteItems{
    {0, "enabled", T::BOOL},
    {1, "comment", T::STRING},
    {2, "profiles", T::STRING_LIST},
    {3, "mimetype", T::STRING},
    {4, "pattern", T::STRING},
    {5, "replacement", T::STRING},
    {6, "apply_to", T::STRING_SELECT_MANY},
};

// Copies the item's fields into an entry and compiles its two patterns once, so that requests only
// run the compiled expressions.
Rewrite rewrite_from_item(const Item& item) {
    const FieldVector& f = item.fields;
    Rewrite entry;
    entry.enabled = f[0].value != 0;
    entry.comment = f[1].text;
    entry.profiles = f[2].strings;
    entry.mimetype = f[3].text;
    entry.pattern = f[4].text;
    entry.replacement = f[5].text;
    // The selected kinds arrive as a bit mask of the REWRITE_ values: for example 0x5 means
    // request headers and response bodies.
    entry.apply_to = static_cast<uint32_t>(f[6].value);
    // An empty pattern or one that does not compile (logged by the wrapper) never acts.
    if (!entry.pattern.empty())
        entry.expression = reg_sub_compile(entry.pattern, REGEX_SUB_DEFAULT);
    if (!entry.mimetype.empty()) {
        // A type pattern that does not compile leaves mimetype_expression empty, which
        // rewrite_applies would read as "any type".
        entry.mimetype_expression = reg_compile(entry.mimetype, 1);
        // Left out, the type condition would let the entry act on every type.
        if (!entry.mimetype_expression && entry.enabled) {
            // Only an entry that was enabled is switched off and logged, so a disabled entry with
            // a bad type pattern stays silent.
            entry.enabled = false;
            putlog(LOG_ERRORS | LOG_REWRITE, kEntryDisabled,
                   entry.comment.empty() ? "(no comment)" : entry.comment.c_str());
        }
    }
    return entry;
}

// Checks, in order: enabled, kind bit set, compiled pattern, profile match, then the type
// condition. For example, an entry typed "text/html" asked for REWRITE_REQUEST_HEADER searches ""
// and so never acts, while one typed ".*" still matches the empty text and acts on every kind.
bool rewrite_applies(const Rewrite& entry, const ClientConnection& connection, uint32_t kind) {
    if (!entry.enabled || !(entry.apply_to & kind) || !entry.expression) return false;
    if (!profile_find(connection.profiles, entry.profiles)) return false;
    // With no request there is no type to test, so the type condition is not applied.
    if (!entry.mimetype_expression || !connection.txn.request) return true;
    // An entry restricted to a content type acts on response bodies only: for the other kinds
    // its type is searched in the empty text.
    std::string_view type;
    if (kind == REWRITE_RESPONSE_BODY && connection.txn.response)
        type = connection.txn.response->content_type;
    return entry.mimetype_expression->search(type);
}

// Only used for the log line; any kind not listed, which includes REWRITE_REQUEST_BODY, is named
// "post body".
const char* kind_name(uint32_t kind) {
    switch (kind) {
        case REWRITE_REQUEST_HEADER:
            return kClientHeader;
        case REWRITE_RESPONSE_HEADER:
            return kServerHeader;
        case REWRITE_RESPONSE_BODY:
            return kBody;
        default:
            return kPostBody;
    }
}

/// Whether the processors should act: a request that is there and not for the interface.
bool active(const ClientConnection* connection) {
    return connection != nullptr && connection->txn.request;
}

/// Rewrites a header block handed to a header stage: its text followed by one zero byte, which
/// is kept out of the matching and put back after it.
void rewrite_header_text(const RewriteSection& section, ClientConnection& connection,
                         Filebuf& buffer, uint32_t kind) {
    // Asked first so that no copy of the headers is made when no entry applies.
    if (!section.check_match(connection, kind)) return;
    std::string_view text = buffer.view();
    // The zero byte is removed only when it is really there; a block without it is matched whole.
    if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    Filebuf work;
    // The rewrite works on a copy, so the handed buffer stays untouched unless the text really
    // changes.
    work.add(text);
    // When nothing applied or the rewrite left the text as it was, the buffer keeps its own bytes,
    // zero byte included.
    if (!section.rewrite_do(connection, work, kind) || work.view() == text) return;
    if ((options().loglevel & LOG_DEBUG)) {
        // The string copy is made only when debug logging is on, since it costs a copy of every
        // header block.
        std::string shown(work.view());
        putlog(LOG_DEBUG | LOG_HEADER, kModified, connection.ip.c_str(),
               kind == REWRITE_REQUEST_HEADER ? kRequest : kResponse, shown.c_str());
    }
    // Puts the zero byte back, so the swapped-in text has the same shape the header stage handed
    // in.
    work.add("", 1);
    buffer.swap(work);
}

}  // namespace

RewriteSection::RewriteSection() : SettingsSection("rewrite", 0) {
    // Publishing at construction means settings() always has a snapshot, even before the first
    // update.
    publish(settings_build());
}

RewriteSection::RewriteSection(const tinyxml2::XMLDocument& schema)
    : SettingsSection(schema, "rewrite", 0) {
    publish(settings_build());
}

const std::vector<FieldSpec>& RewriteSection::global_layout() {
    return kRewriteGlobals;
}
const std::vector<FieldSpec>& RewriteSection::item_layout() {
    return kRewriteItems;
}

// Builds a new snapshot from the current globals and the first subsection's items; the asserts
// require the layouts above to be present.
std::shared_ptr<const RewriteSettings> RewriteSection::settings_build() const {
    FRELLA_ASSERT(globals.size() >= kRewriteGlobals.size());
    FRELLA_ASSERT(!subsections.empty());
    FRELLA_ASSERT(subsections[0].fields.size() >= kRewriteItems.size());
    auto s = std::make_shared<RewriteSettings>();
    s->enabled = globals[0].value;
    for (const auto& item : subsections[0].items) s->entries.push_back(rewrite_from_item(item));
    // Computed once per snapshot, so readers need not scan the entries: section enabled plus one
    // enabled, compiled entry with bit 0x4 gives true.
    s->rewrites_bodies =
        s->enabled != 0 && std::any_of(s->entries.begin(), s->entries.end(), [](const Rewrite& e) {
            return e.enabled && e.expression && (e.apply_to & REWRITE_RESPONSE_BODY);
        });
    return s;
}

void RewriteSection::update() {
    publish(settings_build());
}

// Stops at the first applicable entry; it does no rewriting and takes no buffer.
bool RewriteSection::check_match(const ClientConnection& connection, uint32_t kind) const {
    if (connection.txn.bypass_mask & BYPASS_REWRITE) return false;
    const SettingsView<RewriteSettings> current = settings(connection.config);
    if (current->enabled == 0) return false;
    for (const Rewrite& entry : current->entries)
        if (rewrite_applies(entry, connection, kind)) return true;
    return false;
}

bool RewriteSection::rewrite_do(ClientConnection& connection, Filebuf& buffer,
                                uint32_t kind) const {
    if (connection.txn.bypass_mask & BYPASS_REWRITE) return false;
    // Replacement texts can name connection variables, which reg_replace looks up through this
    // function while the connection is alive.
    const VariableLookup variables = [&connection](const std::string& name) {
        return connection_variable(connection, name);
    };
    bool any = false;
    // One snapshot is held for the whole loop, so an update published meanwhile cannot mix entries
    // from two configurations.
    const SettingsView<RewriteSettings> current = settings(connection.config);
    if (current->enabled == 0) return false;
    for (const Rewrite& entry : current->entries) {
        if (!rewrite_applies(entry, connection, kind)) continue;
        // Set even when the pattern then finds nothing, so the result tells that an entry applied,
        // not that the text changed.
        any = true;
        // Entries run one after another on the same buffer, so a later entry sees the text an
        // earlier one produced.
        int64_t count = reg_replace(buffer, *entry.expression, entry.replacement, variables,
                                    connection_buffer_limit(connection.settings));
        if (count > 0)
            putlog(LOG_REWRITE, kMatched, connection.ip.c_str(), entry.pattern.c_str(),
                   static_cast<int>(count), kind_name(kind));
    }
    return any;
}

// Called twice: first with no buffer, where Stop asks for the body to be held whole, then with the
// held body to rewrite it.
Verdict rewrite_reqmod(void* self, ClientConnection* connection, Filebuf* buffer) {
    // Asked before the body is read: whether an entry would change it, so it is held whole.
    if (buffer == nullptr)
        return active(connection) && static_cast<const RewriteSection*>(self)->check_match(
                                         *connection, REWRITE_REQUEST_BODY)
                   ? Verdict::Stop
                   : Verdict::Continue;
    // An empty body is left alone.
    if (active(connection) && buffer->size() > 0)
        static_cast<const RewriteSection*>(self)->rewrite_do(*connection, *buffer,
                                                             REWRITE_REQUEST_BODY);
    return Verdict::Continue;
}

// Always returns Stop, whether or not it rewrote anything.
Verdict rewrite_respmod(void* self, ClientConnection* connection, Filebuf* buffer) {
    if (active(connection) && buffer != nullptr)
        static_cast<const RewriteSection*>(self)->rewrite_do(*connection, *buffer,
                                                             REWRITE_RESPONSE_BODY);
    return Verdict::Stop;
}

// Stop here means some response-body entry applies, so the body must be buffered before
// rewrite_respmod sees it.
Verdict rewrite_buffcheck(void* self, ClientConnection* connection, Filebuf* /*buffer*/) {
    if (!active(connection)) return Verdict::Continue;
    return static_cast<const RewriteSection*>(self)->check_match(*connection, REWRITE_RESPONSE_BODY)
               ? Verdict::Stop
               : Verdict::Continue;
}

// Both header processors always return Stop, whatever rewrite_header_text did.
Verdict rewrite_reqheader(void* self, ClientConnection* connection, Filebuf* buffer) {
    if (active(connection) && buffer != nullptr)
        rewrite_header_text(*static_cast<const RewriteSection*>(self), *connection, *buffer,
                            REWRITE_REQUEST_HEADER);
    return Verdict::Stop;
}

Verdict rewrite_respheader(void* self, ClientConnection* connection, Filebuf* buffer) {
    if (active(connection) && buffer != nullptr)
        rewrite_header_text(*static_cast<const RewriteSection*>(self), *connection, *buffer,
                            REWRITE_RESPONSE_HEADER);
    return Verdict::Stop;
}
