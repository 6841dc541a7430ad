// Cache freshness and validation: which requests and answers may use the cache, how long an
// object stays fresh, and when a request must validate it with the origin.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "cache/cache.h"
#include "cache/cache_texts.h"
#include "config/profile.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/header_strings.h"
#include "logging/log.h"
#include "runtime/md5.h"
#include "runtime/options.h"

using header_strings::iequals;

namespace {

/// Calls take(name, value) for every directive of a Cache-Control value; blanks around a
/// directive are not part of it.
template <typename F>
void directives(std::string_view value, F take) {
    // Each pass takes the text up to the next comma, trims it and moves past that comma. For
    // example, "max-age=60, no-cache" gives take("max-age", "60") and then take("no-cache", "").
    while (!value.empty()) {
        size_t comma = value.find(',');
        std::string_view token = header_strings::trim_blanks(value.substr(0, comma));
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        // Empty pieces are skipped, so "a,,b" and a trailing comma still give only the named
        // directives.
        if (token.empty()) continue;
        size_t equals = token.find('=');
        std::string_view name = header_strings::trim_blanks(token.substr(0, equals));
        // A directive without '=' gets an empty argument, which seconds_of callers then reject as
        // a number.
        std::string_view argument =
            equals == std::string_view::npos ? std::string_view() : token.substr(equals + 1);
        argument = header_strings::trim_blanks(argument);
        // One pair of surrounding quotes is stripped, so max-age="60" reads as 60. A lone quote
        // character is too short and is kept.
        if (argument.size() >= 2 && argument.front() == '"' && argument.back() == '"')
            argument = argument.substr(1, argument.size() - 2);
        take(name, argument);
    }
}

/// A delta-seconds argument; false when it is none.
bool seconds_of(std::string_view text, uint64_t& out) {
    return header_strings::parse_u64(text, out);
}

/// Every Cache-Control line of a header, joined.
std::string cache_control_of(const HttpHeader& header) {
    // Every Cache-Control line is joined in header order with ", ", so directives split over
    // several lines are read as one value.
    std::string joined;
    for (const HeaderLine& line : header.headers) {
        if (!iequals(line.name, "Cache-Control")) continue;
        if (!joined.empty()) joined += ", ";
        joined += line.value;
    }
    // When no line carries the header, the record's own cache_control field is used instead.
    return joined.empty() ? header.cache_control : joined;
}

/// The value of a request header as it goes to the origin (the record's own field when the
/// proxy keeps one, else every line of that name, joined); none when it is absent.
std::optional<std::string> request_value(const HttpHeader& request, std::string_view name) {
    // The slot is only read: the cast lets one table name the fields.
    if (const std::string* slot = header_field_slot(const_cast<HttpHeader&>(request), name))
        return slot->empty() ? std::nullopt : std::optional<std::string>(*slot);
    // An empty record field counts as absent. Repeated lines join in order, so two Accept-Language
    // lines "en" and "de" give "en, de".
    std::optional<std::string> joined;
    for (const HeaderLine& line : request.headers) {
        if (!iequals(line.name, name)) continue;
        if (joined)
            joined->append(", ").append(line.value);
        else
            joined = line.value;
    }
    return joined;
}

/// Whether a request header a Vary names can be matched by keeping its value with the copy:
/// not "*", not one carrying credentials (never kept in the cache), not one the proxy itself
/// sets for each client after the lookup.
bool vary_matchable(std::string_view name) {
    // Names are compared without regard to case, except "*", which must match exactly.
    return name != "*" && !header_is_secret(name) && !iequals(name, "Via") &&
           !iequals(name, "X-Forwarded-For");
}

bool has_line(const HttpHeader& header, std::string_view name) {
    for (const HeaderLine& line : header.headers)
        if (iequals(line.name, name)) return true;
    return false;
}

/// Whether the answer's Vary names the header.
bool varies_by(const HttpHeader& header, std::string_view header_name) {
    // Every Vary line is scanned and case is ignored, so "vary: accept-encoding" also counts.
    bool named = false;
    for (const HeaderLine& line : header.headers) {
        if (!iequals(line.name, "Vary")) continue;
        directives(line.value, [&](std::string_view name, std::string_view) {
            named = named || iequals(name, header_name);
        });
    }
    return named;
}

}  // namespace

// Only directive names are compared and arguments are ignored. For example, ("max-age=0,
// No-Cache", "no-cache") is true.
bool cache_control_has(std::string_view value, std::string_view directive) {
    bool found = false;
    directives(value, [&](std::string_view name, std::string_view) {
        found = found || iequals(name, directive);
    });
    return found;
}

// The formats are tried in order, and a format counts only when it consumes the whole trimmed
// text. The result is 0 when no format fits.
time_t cache_parse_date(std::string_view text) {
    std::string copy(header_strings::trim_blanks(text));
    static const char* const kFormats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %d %H:%M:%S %Y"};
    for (const char* format : kFormats) {
        struct tm parts {};
        const char* end = strptime(copy.c_str(), format, &parts);
        // Trailing text after a date, such as "GMT extra", fails the format rather than being
        // ignored.
        if (end == nullptr || *end != '\0') continue;
        // GMT whatever the local zone and its daylight saving.
        time_t when = timegm(&parts);
        // A date at or before the epoch returns 0, the same as no date, so callers can treat 0 as
        // "none".
        return when > 0 ? when : 0;
    }
    return 0;
}

// An answer qualifies when it is a 200, or a 302 without a Location, and it has a declared,
// non-zero, unchunked length. A request qualifies only when it is an absolute-form GET with no
// credentials, no named user other than "anonymous" and no Range. Any other header type is
// refused.
bool cacheable(const HttpHeader& header) {
    if (header.type == HEADER_RESPONSE)
        return (header.status == 200 || (header.status == 302 && header.location.empty())) &&
               !header.chunked && (header.flags & HEADER_FLAG_LENGTH) && header.content_length != 0;
    if (header.type != HEADER_ABSOLUTE) return false;
    return iequals(header.method, "GET") && header.authorization.empty() &&
           (header.user.empty() || iequals(header.user, "anonymous")) && header.range.empty() &&
           !(header.flags & HEADER_FLAG_AUTH);
}

bool cache_shareable(const HttpHeader& request, const HttpHeader& response, bool violations) {
    // Credentials are checked both in the record's field and as raw lines.
    if (!request.authorization.empty() || has_line(request, "Authorization")) return false;
    if (has_line(response, "Set-Cookie") || has_line(response, "Set-Cookie2")) return false;
    bool keep = true;
    directives(cache_control_of(response), [&](std::string_view name, std::string_view) {
        if (iequals(name, "private") || iequals(name, "no-store")) keep = false;
        // With violations allowed, "no-cache" alone no longer keeps the answer out of the cache.
        // "private" and "no-store" always do.
        if (iequals(name, "no-cache") && !violations) keep = false;
    });
    if (!keep) return false;
    // A variant is kept when every request header its Vary names can be matched exactly.
    for (const HeaderLine& line : response.headers) {
        if (!iequals(line.name, "Vary")) continue;
        // One unmatchable name, such as "Vary: *" or a credential header, refuses the whole
        // answer.
        directives(line.value, [&](std::string_view name, std::string_view) {
            if (!vary_matchable(name)) keep = false;
        });
    }
    // An answer that already carries a kVariedLine line is refused, because cache_vary_matches
    // would read that line as the cache's own record.
    return keep && !has_line(response, kVariedLine);
}

// Each Vary name except Accept-Encoding gives one line. For example, Vary: Accept-Language with a
// request sending "en" gives "<kVariedLine>: Accept-Language: en\r\n". When the request lacks the
// header, the line is only "<kVariedLine>: Accept-Language\r\n". Accept-Encoding is left to
// cache_variant and cache_variant_rank, which go by the stored content coding.
std::string cache_varied_lines(const HttpHeader& request, const HttpHeader& response) {
    std::string lines;
    for (const HeaderLine& line : response.headers) {
        if (!iequals(line.name, "Vary")) continue;
        directives(line.value, [&](std::string_view name, std::string_view) {
            if (iequals(name, "Accept-Encoding")) return;
            lines.append(kVariedLine).append(": ").append(name);
            if (auto value = request_value(request, name)) lines.append(": ").append(*value);
            lines += "\r\n";
        });
    }
    return lines;
}

bool cache_vary_matches(const HttpHeader& stored, const HttpHeader& request) {
    bool match = true;
    for (const HeaderLine& vary : stored.headers) {
        if (!iequals(vary.name, "Vary")) continue;
        directives(vary.value, [&](std::string_view name, std::string_view) {
            // After the first mismatch the remaining names are skipped, so a later match cannot
            // reset the result to true.
            if (!match || iequals(name, "Accept-Encoding")) return;
            const HeaderLine* recorded = nullptr;
            // All recorded lines are scanned and the last one naming the header wins.
            for (const HeaderLine& line : stored.headers) {
                if (!iequals(line.name, kVariedLine)) continue;
                std::string_view value = line.value;
                std::string_view named =
                    header_strings::trim_blanks(value.substr(0, value.find(':')));
                if (iequals(named, name)) recorded = &line;
            }
            // A Vary name without a record can never match.
            if (recorded == nullptr) {
                match = false;
                return;
            }
            std::string_view value = recorded->value;
            const size_t colon = value.find(':');
            std::optional<std::string> theirs = request_value(request, name);
            // A record without a value matches only a request that also lacks the header.
            // Otherwise the trimmed values must be equal, including case.
            if (colon == std::string_view::npos)
                match = !theirs.has_value();
            else
                match = theirs && header_strings::trim_blanks(value.substr(colon + 1)) ==
                                      header_strings::trim_blanks(*theirs);
        });
    }
    return match;
}

// The identity is built from the recorded lines in order, plus the lowercased coding when Vary
// names Accept-Encoding. For example, Content-Encoding "GZIP" adds "coding: gzip". An answer that
// varies by nothing gets the empty string rather than a hash.
std::string cache_variant(const HttpHeader& stored) {
    std::string identity;
    for (const HeaderLine& line : stored.headers)
        if (iequals(line.name, kVariedLine)) identity.append(line.value).append("\n");
    if (varies_by(stored, "Accept-Encoding")) {
        identity.append("coding: ");
        for (char c : stored.content_encoding)
            identity += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return identity.empty() ? std::string() : md5_string(identity);
}

// The ranks are: 0 when Vary does not match; 2 for an unencoded copy; 3 for an encoded copy whose
// coding the request accepts; 1 for an encoded copy it does not accept.
int cache_variant_rank(const HttpHeader& stored, const HttpHeader& request) {
    if (!cache_vary_matches(stored, request)) return 0;
    if (stored.content_encoding.empty()) return 2;
    return http_coding_accepted(request.accept_encoding, stored.content_encoding) ? 3 : 1;
}

// ---- refresh rules and freshness ----

void CacheSection::select_refresh(const ClientConnection* connection, CacheMap* object) {
    // Without a connection, the settings for a null config are used.
    const SettingsView<CacheSettings> current = settings(connection ? connection->config : nullptr);
    for (const Refresh& rule : current->refresh) {
        if (!rule.enabled) continue;
        // With no connection, only rules that name no profiles can apply.
        if (connection ? !profile_find(connection->profiles, rule.profiles)
                       : !rule.profiles.empty())
            continue;
        // The first matching rule decides the object's ages. If no rule matches, the object's ages
        // stay as they were.
        if (!rule.cacheable && !(object->flags & CACHE_FORCE)) object->flags |= CACHE_INVALID;
        object->min_age = rule.min_age;
        object->max_age = rule.max_age;
        object->default_age = rule.default_age;
        object->lm_factor = rule.lm_factor;
        return;
    }
}

void CacheSection::parse_header(CacheMap* object) {
    CacheMap::Parsed& p = object->parsed;
    // Earlier results are reset, and done is set so that check_header parses the header only once.
    p = CacheMap::Parsed{};
    p.done = true;
    const HttpHeader& header = *object->header;
    if (!header.expires.empty()) {
        putlog(LOG_DEBUG | LOG_CACHE, cache_texts::kFileExpires, header.expires.c_str());
        // An Expires that is no date ("0", "-1") means already expired.
        p.expires = cache_parse_date(header.expires);
        // An unparseable Expires becomes 1, a time long past, so the object counts as already
        // expired.
        if (p.expires == 0) p.expires = 1;
    }
    if (!header.last_modified.empty()) {
        putlog(LOG_DEBUG | LOG_CACHE, cache_texts::kFileLastModified, header.last_modified.c_str());
        p.lastmod = cache_parse_date(header.last_modified);
    }
    std::string control = cache_control_of(header);
    if (control.empty()) return;
    putlog(LOG_DEBUG | LOG_CACHE, cache_texts::kFileCacheControl, control.c_str());
    bool shared_age = false;
    directives(control, [&](std::string_view name, std::string_view argument) {
        uint64_t n = 0;
        // A shared cache takes s-maxage over max-age.
        if (iequals(name, "s-maxage") && seconds_of(argument, n)) {
            // Values are capped at INT32_MAX, so a value such as 2^40 cannot overflow the time sum
            // in check_header.
            p.max_age = static_cast<int64_t>(std::min<uint64_t>(n, INT32_MAX));
            shared_age = true;
        } else if (iequals(name, "max-age") && seconds_of(argument, n) && !shared_age) {
            p.max_age = static_cast<int64_t>(std::min<uint64_t>(n, INT32_MAX));
        } else if (iequals(name, "must-revalidate") || iequals(name, "proxy-revalidate")) {
            p.expired = true;
        } else if (iequals(name, "no-cache") || iequals(name, "no-store")) {
            // no-cache and no-store mark the object as expired and as a violation. Serving it then
            // needs serve_violations.
            p.expired = p.violation = true;
        }
    });
}

void CacheSection::check_header(CacheMap* object) {
    // The header's dates and directives are read once; only the times move.
    if (!object->parsed.done) parse_header(object);
    const CacheMap::Parsed& p = object->parsed;
    object->header->chunked = 0;
    // Expiry is recomputed from scratch on each check, so a copy renewed by validation can become
    // fresh again.
    object->flags &= ~CACHE_EXPIRED;
    // A max-age counts from the time the copy was stored. Without one, the Expires date is used.
    object->expires = p.max_age >= 0 ? object->mtime + static_cast<time_t>(p.max_age) : p.expires;
    object->lastmod = p.lastmod;
    object->lmexpiry = 0;
    if (p.expired) object->flags |= CACHE_EXPIRED;
    if (p.violation) object->flags |= CACHE_VIOLATION;
    // The heuristic applies only when the Last-Modified time is before the store time. For
    // example, stored at 10000, modified at 9000, with lm_factor 10, gives added = 100 and
    // lmexpiry = 10100.
    if (object->lastmod != 0 && object->lastmod < object->mtime) {
        const uint64_t added =
            static_cast<uint64_t>(object->mtime - object->lastmod) * object->lm_factor / 100;
        object->lmexpiry = object->mtime + static_cast<time_t>(added);
        if (options().loglevel & LOG_DEBUG)
            putlog(LOG_DEBUG | LOG_CACHE, cache_texts::kLmFactor,
                   static_cast<unsigned long>(added));
    }
    const time_t t = now();
    // The object is expired when any of these holds: it has neither an expiry nor a heuristic
    // expiry; it is older than the rule's max_age; it is past its expiry; it is past its heuristic
    // expiry when it has no Expires; or it has no expiry and is older than the rule's default_age.
    const bool expired =
        (object->expires == 0 && object->lmexpiry == 0) ||
        t > object->mtime + static_cast<time_t>(object->max_age) ||
        (object->expires != 0 && t > object->expires) ||
        (object->expires == 0 && object->lmexpiry != 0 && t > object->lmexpiry) ||
        (object->lastmod != 0 && t < object->lastmod + static_cast<time_t>(object->min_age)) ||
        (object->expires == 0 && t > object->mtime + static_cast<time_t>(object->default_age));
    if (expired) object->flags |= CACHE_EXPIRED;
}

bool CacheSection::check(CacheMap* object, const HttpHeader& request) {
    // The table lock is taken here; check_unlocked does the same work without it.
    Lock lock(table_mutex_);
    return check_unlocked(object, request);
}

bool CacheSection::check_unlocked(CacheMap* object, const HttpHeader& request) {
    // A prefetched object is never sent for validation here.
    if (object->flags & CACHE_PREFETCHED) return false;
    bool validate = (object->flags & CACHE_EXPIRED) != 0;
    // Stale answers the origin said must be revalidated are never served without asking it.
    const bool must = object->parsed.expired;
    std::string control = cache_control_of(request);
    if (!control.empty()) {
        putlog(LOG_DEBUG | LOG_CACHE, cache_texts::kRequestCacheControl, control.c_str());
        const time_t t = now();
        directives(control, [&](std::string_view name, std::string_view argument) {
            uint64_t n = 0;
            const bool number = seconds_of(argument, n);
            const auto secs = static_cast<time_t>(n);
            if (iequals(name, "no-cache") || iequals(name, "no-store")) {
                validate = true;
            } else if (iequals(name, "max-age") && number) {
                // For example, a copy stored 100 seconds ago with a request max-age of 60 gives 60
                // < 100, so it is validated.
                if (secs < t - object->mtime) validate = true;
            } else if (iequals(name, "min-fresh") && number) {
                // Validation is needed when the copy would stop being fresh within the requested
                // seconds.
                if ((object->expires != 0 && object->expires < t + secs) ||
                    (object->expires == 0 && object->lmexpiry != 0 && object->lmexpiry < t + secs))
                    validate = true;
            } else if (iequals(name, "max-stale") && !must) {
                // Without a value any staleness is accepted.
                if (!number || (object->expires != 0 && secs >= t - object->expires) ||
                    (object->expires == 0 && object->lmexpiry != 0 && secs >= t - object->lmexpiry))
                    validate = false;
            }
        });
    }
    // CACHE_VALIDATE is only set here and never cleared.
    if (validate) object->flags |= CACHE_VALIDATE;
    return validate;
}
