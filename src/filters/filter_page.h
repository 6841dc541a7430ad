// The answers of the filters: the block page, and the diagnostic pages ("which entry blocks
// this URL", "what does this page score") answered in place of the page the client asked for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/regexp.h"
#include "http/stages.h"

struct ClientConnection;
class Item;
class KeywordSection;
class RewriteSection;

/// Answers the client with an HTML page of the proxy's own whose title and heading are title
/// (HTML-escaped here) and whose content is content_html (already HTML). True when it was sent.
bool filters_page_send(ClientConnection& connection, std::string_view title,
                       std::string_view content_html);

/// Answers a refused request with the template page (or the built-in "blocked" page when no
/// such template exists) and status 403, and records the refusal (TCP_DENIED, log_filter,
/// log_reason). FILTER and REASON are set by the caller.
void filters_refuse(ClientConnection& connection, const std::string& page,
                    std::string_view log_filter, std::string_view log_reason);

/// The sections whose filters may read a response body; the request-out processor's self.
/// A missing one reads nothing.
struct BodyReaders {
    const KeywordSection* keyword = nullptr;
    const RewriteSection* rewrite = nullptr;
};

/// Whether a body filter (keyword or rewrite) may have to read the response body of the
/// connection's request: then the server may only answer in a coding the proxy can decode.
bool filters_read_bodies(const BodyReaders& readers, const ClientConnection& connection);
/// The codings of an Accept-Encoding value that the proxy can decode (gzip, x-gzip, deflate,
/// identity), with their parameters; empty when none remains.
std::string filters_decodable_codings(std::string_view accept_encoding);
/// Request-out processor (self: the BodyReaders): a filter can only read a body the proxy can
/// decode, so the server is offered only those codings when one may have to.
Verdict filters_request_out_run(void* self, ClientConnection* connection, Filebuf* buffer);

/// The configured item of an entry as an HTML table of its fields, for the diagnostic pages.
std::string filters_item_html(const Item& item);

/// Compiles a condition's pattern (any letter case) into out; an empty pattern is no condition.
/// False when it does not compile (the wrapper has logged it).
bool filters_pattern_compile(const std::string& text, RegexPtr& out);
/// An entry whose patterns did not all compile would match more than it says if they were left
/// out, widening an allow or a block entry alike: it is disabled instead. True when it was
/// enabled and is disabled now (the caller logs that).
bool filters_entry_disable(bool compiled, bool& enabled);
/// An entry's comment for a log line: "(no comment)" when it has none.
const char* filters_entry_name(const std::string& comment);

/// printf into a string, whatever its length.
std::string filters_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
