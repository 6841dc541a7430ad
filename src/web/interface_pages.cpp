// The status pages of the web interface. Each copies what it shows under the owner's lock and
// renders outside it; every value is HTML-escaped.
#include "web/interface_pages.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "auth/ldap.h"
#include "cache/cache.h"
#include "cache/cache_views.h"
#include "config/regexp.h"
#include "config/xml.h"
#include "filters/cprofiles.h"
#include "filters/cprofiles_cache.h"
#include "filters/urlbl.h"
#include "http/connection.h"
#include "http/header.h"
#include "logging/log.h"
#include "net/network.h"
#include "process/threads.h"
#include "proxy/clientpool.h"
#include "runtime/options.h"
#include "runtime/url.h"
#include "stats/stats.h"
#include "upstream/serverpool.h"
#include "web/interface_texts.h"

namespace texts = interface_texts;

namespace {

/// Objects listed on the cache page at most.
constexpr size_t kCacheViewRows = 1000;

// Gives the seconds from `since` to `now` as decimal text, or "-" when `since` is zero, the value
// for a time never set. For example, since 1000 and now 1060 give "60".
std::string age_text(time_t since, time_t now) {
    return since == 0 ? "-" : std::to_string(static_cast<long long>(now - since));
}

/// The text of a count line ("... %d").
std::string total_text(int total, bool deleted) {
    // The count is formatted into this fixed buffer, and snprintf cuts any longer result at 127
    // bytes. The format texts must take exactly one int.
    char text[128];
    if (deleted)
        snprintf(text, sizeof text, texts::kDeleted, total);
    else
        snprintf(text, sizeof text, texts::kTotalActive, total);
    return text;
}

// The heading text is escaped, so a caller may pass any text, including text taken from a request.
void heading(std::string& out, std::string_view text) {
    out += "<h1>" + html(text) + "</h1>\n";
}

/// A form's text field row.
void text_field(std::string& out, std::string_view label, std::string_view name,
                std::string_view value, int size = 60) {
    // The same escaped name serves as both the field's name and its id. The current value is
    // escaped into the value attribute, so text holding quotes or markup comes back intact in the
    // form.
    out += "<p><label>" + html(label) + "<br><input type=\"text\" name=\"" + html(name) +
           "\" id=\"" + html(name) + "\" size=\"" + std::to_string(size) + "\" value=\"" +
           html(value) + "\"></label></p>\n";
}

// Neither the action nor the method is escaped. Callers in this file pass only fixed page names
// and "get" or "post".
void form_start(std::string& out, const char* action, const char* method = "post") {
    out += "<form class=\"dialog\" method=\"";
    out += method;
    out += "\" action=\"";
    out += action;
    out += "\">\n";
}

// Every form in this file ends with the same submit button, which has the id "submit".
void form_end(std::string& out) {
    out += "<p><input type=\"submit\" value=\"Submit\" id=\"submit\"></p></form>\n";
}

}  // namespace

// Builds two tables: the busy worker slots, each with its current request, and the connections
// parked in the client pool.
void interface_page_connections(InterfacePage& page) {
    std::string& out = page.out;
    time_t now = time(nullptr);
    page_table_start(out, texts::kTransferring,
                     {"Client ID", "IP", "Requests", "Method", "URL", "Age"});
    int active = 0;
    // The row index is the count of busy slots shown so far, not the slot's position. Skipped idle
    // slots therefore do not break the alternating row classes.
    for (const ThreadSlotInfo& slot : thread_slots_snapshot()) {
        if (slot.state != SLOT_BUSY) continue;
        page_table_row(
            out, static_cast<size_t>(active),
            {std::to_string(slot.clientid), slot.client_ip, std::to_string(slot.requests),
             slot.method.empty() ? texts::kNone : slot.method,
             slot.url.empty() ? texts::kNone : slot.url, age_text(slot.started, now)});
        ++active;
    }
    page_table_end(out);
    // The note counts only the slots listed above, which are the busy ones.
    page_note(out, total_text(active, false));
    page_table_start(out, texts::kClientPool, {"Client ID", "IP", "Requests", "Idle"});
    size_t row = 0;
    // Parked connections are listed in the order the pool snapshot returns them, with their idle
    // time as the snapshot gives it.
    for (const ClientPoolInfo& parked : clientpool_global().snapshot())
        page_table_row(out, row++,
                       {std::to_string(parked.clientid), parked.ip, std::to_string(parked.requests),
                        std::to_string(parked.idle)});
    page_table_end(out);
}

// The DNS cache rows are sorted by host name in plain byte order, so "A.example" sorts before
// "a.example".
void interface_page_dnscache(InterfacePage& page) {
    std::vector<DnsCacheRow> rows = dnscache_rows();
    std::sort(rows.begin(), rows.end(),
              [](const DnsCacheRow& a, const DnsCacheRow& b) { return a.host < b.host; });
    time_t now = time(nullptr);
    page_table_start(page.out, texts::kDnsCache, {"Hostname", "IP address", "Age"});
    size_t row = 0;
    for (const DnsCacheRow& entry : rows)
        page_table_row(page.out, row++, {entry.host, entry.address, age_text(entry.stored, now)});
    page_table_end(page.out);
}

void interface_page_headers(InterfacePage& page) {
    // A connection with no parsed request has no headers to show, so the page stays empty.
    const HttpHeader* request = page.connection.txn.request.get();
    if (!request) return;
    // Each table lists the header lines in their stored order. The value of any header that
    // header_is_secret names is replaced by "***", so credentials never reach the page.
    auto show = [&](const char* title, const std::vector<HeaderLine>& lines) {
        page_table_start(page.out, title, {"Type", "Value"});
        size_t row = 0;
        for (const HeaderLine& line : lines)
            page_table_row(page.out, row++,
                           {line.name, header_is_secret(line.name) ? "***" : line.value});
        page_table_end(page.out);
    };
    show(texts::kUnfiltered, request->headers);
    // A request that was not filtered shows its received headers in both tables, so the two tables
    // are identical.
    show(texts::kFiltered,
         (request->flags & HEADER_FLAG_FILTERED) ? request->filtered_headers : request->headers);
}

// A connection without a user shows kPoolNone. The owner column shows kPoolCommon for connections
// owned by kServerPoolCommon, and the owner's number for any other owner.
void interface_page_pool(InterfacePage& page) {
    page_table_start(page.out, texts::kPoolTitle,
                     {"Protocol", "Host", "Port", "Username", "Age", "Privacy"});
    size_t row = 0;
    for (const ServerPoolInfo& entry : serverpool_global().snapshot())
        page_table_row(
            page.out, row++,
            {entry.protocol, entry.host, std::to_string(entry.port),
             entry.user.empty() ? texts::kPoolNone : entry.user, std::to_string(entry.idle),
             entry.owner == kServerPoolCommon ? texts::kPoolCommon : std::to_string(entry.owner)});
    page_table_end(page.out);
}

void interface_page_prefetch(InterfacePage&) {}

// globalstats() appends its own rows. This function adds only the surrounding table.
void interface_page_stats(InterfacePage& page) {
    heading(page.out, texts::kStatsTitle);
    page.out += "<table class=\"stats\" width=\"100%\">\n";
    globalstats().display(page.out);
    page.out += "</table>\n";
}

// An administrator's POST may clear the log buffer and resize it before it is shown. Every visitor
// can filter the lines shown by a pattern.
void interface_page_log(InterfacePage& page) {
    std::string& out = page.out;
    LogBuffer& buffer = log_buffer();
    // Clearing runs before resizing, and both run only when page.change is set. A GET, or a POST
    // from a non-administrator, leaves the buffer untouched.
    if (page.change) {
        if (page.args.get("clear") == "on") logbuffer_clear(buffer);
        const std::string& size = page.args.get("size");
        char* end = nullptr;
        // The size must be all digits and lie in 1 to 1000000. For example, "500" resizes the
        // buffer to 500 lines, while "500k", "0" or "" leave it as it is.
        long long n = size.empty() ? 0 : strtoll(size.c_str(), &end, 10);
        if (!size.empty() && end && *end == '\0' && n > 0 && n <= 1000000)
            logbuffer_resize(buffer, n);
    }
    const std::string& pattern = page.args.get("pattern");
    // The size is read under the shared lock after any resize, so the form shows the size now in
    // force.
    int64_t max = 0;
    {
        std::shared_lock guard(buffer.lock);
        max = buffer.max;
    }
    // Non-administrators get a GET form, which can never change state even if they add "size" or
    // "clear" to it.
    form_start(out, "log", page.admin ? "post" : "get");
    text_field(out, texts::kLogMatch, "pattern", pattern);
    if (page.admin) {
        text_field(out, texts::kLogSize, "size", std::to_string(max), 10);
        out += "<p><label><input type=\"checkbox\" name=\"clear\" value=\"on\"> ";
        out += texts::kLogClear;
        out += "</label></p>\n";
    }
    form_end(out);
    // When the pattern is empty, or compiling it gives no expression, match is null and every line
    // is shown.
    RegexPtr match = pattern.empty() ? nullptr : reg_compile(pattern, 1);
    out += "<pre class=\"log\">";
    for (const std::string& line : logbuffer_snapshot(buffer))
        if (!match || match->search(line)) out += html(line) + "\n";
    out += "</pre>\n";
}

namespace {

/// The bounds of the cache search: modification and access times, and sizes.
struct CacheBounds {
    // The "before" fields default to 0, so a default-constructed CacheBounds admits only rows
    // whose times are 0. Use cache_bounds, which sets every field.
    time_t modified_after = 0, modified_before = 0, accessed_after = 0, accessed_before = 0;
    uint64_t min_size = 0, max_size = UINT64_MAX;

    // Every bound is inclusive. A row of size 100 passes bounds with min_size 100 and max_size
    // 100.
    bool holds(const CacheSection::ObjectRow& row) const {
        return row.mtime >= modified_after && row.mtime <= modified_before &&
               row.atime >= accessed_after && row.atime <= accessed_before &&
               row.size >= min_size && row.size <= max_size;
    }
};

/// 1 to 12 for a month's name (or its first three letters, any case); 0 for none.
int month_number(std::string_view name) {
    // Returns i+1 for the first month in kMonths that the name prefixes, ignoring case, with at
    // least three letters. Names shorter than three letters, or longer than the month's own name,
    // never match.
    for (int i = 0; i < 12; ++i) {
        std::string_view month = texts::kMonths[i];
        if (name.size() >= 3 && name.size() <= month.size() &&
            strncasecmp(name.data(), month.data(), name.size()) == 0)
            return i + 1;
    }
    return 0;
}

/// A date of the search form from the fields prefix+"month", "day", "year", "hour" and
/// "minute" (local time); the box prefix+box, or a missing or wrong field, gives fallback.
time_t date_argument(const CGIMap& args, const std::string& prefix, const char* box,
                     time_t fallback) {
    // A ticked box wins over whatever the date fields hold.
    if (args.get(prefix + box) == "on") return fallback;
    struct tm parts {};
    // An unknown month gives tm_mon -1, which the range check below turns into the fallback.
    parts.tm_mon = month_number(args.get(prefix + "month")) - 1;
    // These pointers stay valid because args is const. Absent fields point at get's shared empty
    // text.
    const std::string* numbers[] = {&args.get(prefix + "day"), &args.get(prefix + "year"),
                                    &args.get(prefix + "hour"), &args.get(prefix + "minute")};
    int values[4];
    for (int i = 0; i < 4; ++i) {
        char* end = nullptr;
        long value = strtol(numbers[i]->c_str(), &end, 10);
        // The empty check is needed because strtol on "" stops at once and reads 0, with end at
        // the terminator. Signs and other characters after the digits also give the fallback.
        if (numbers[i]->empty() || *end != '\0' || value < 0 || value > 9999) return fallback;
        values[i] = static_cast<int>(value);
    }
    // The accepted ranges are: day 1 to 31, year 1970 or later, hour 0 to 23, minute 0 to 59. Any
    // value outside them gives the fallback.
    if (parts.tm_mon < 0 || values[0] < 1 || values[0] > 31 || values[1] < 1970 || values[2] > 23 ||
        values[3] > 59)
        return fallback;
    parts.tm_mday = values[0];
    parts.tm_year = values[1] - 1900;
    parts.tm_hour = values[2];
    parts.tm_min = values[3];
    // A value of -1 makes mktime decide from the local rules whether daylight saving applies at
    // that date.
    parts.tm_isdst = -1;
    time_t when = mktime(&parts);
    // mktime returns -1 for a time it cannot represent, and that case falls back as well.
    return when < 0 ? fallback : when;
}

// When no date is entered, the "after" bounds start at the epoch and the "before" bounds end at
// the current time, so an empty form admits every object.
CacheBounds cache_bounds(const CGIMap& args) {
    CacheBounds bounds;
    const time_t now = time(nullptr);
    bounds.modified_after = date_argument(args, "ma", "epoch", 0);
    bounds.modified_before = date_argument(args, "mb", "curtime", now);
    bounds.accessed_after = date_argument(args, "aa", "epoch", 0);
    bounds.accessed_before = date_argument(args, "ab", "curtime", now);
    // A size that does not parse bounds nothing, as an empty one does.
    if (args.get("allsizes") != "on") {
        if (!args.get("minsize").empty())
            bounds.min_size = string_to_longfilesize(args.get("minsize")).value_or(0);
        if (!args.get("maxsize").empty())
            bounds.max_size = string_to_longfilesize(args.get("maxsize")).value_or(UINT64_MAX);
    }
    return bounds;
}

/// The five fields of one date, with the box that stands for its fallback.
void date_fields(std::string& out, const CGIMap& args, const char* label, const std::string& prefix,
                 const char* box, const char* box_label) {
    // The field names are the prefix plus "month", "day", "year", "hour" and "minute", the same
    // names date_argument reads. The prefix is not escaped, so only fixed texts may be passed.
    out += "<p>" + html(label) + ": <select name=\"" + prefix + "month\">";
    const int chosen = month_number(args.get(prefix + "month"));
    for (int i = 0; i < 12; ++i)
        out += std::string("<option") + (chosen == i + 1 ? " selected" : "") + ">" +
               texts::kMonths[i] + "</option>";
    out += "</select>";
    for (const char* part : {"day", "year", "hour", "minute"})
        out += " <input type=\"text\" size=\"4\" name=\"" + prefix + part + "\" title=\"" + part +
               "\" value=\"" + html(args.get(prefix + part)) + "\">";
    // The box starts ticked when the day is empty. The first visit then shows the same fallback
    // that date_argument uses for an empty day.
    const bool ticked = args.get(prefix + box) == "on" || args.get(prefix + "day").empty();
    out += " <label><input type=\"checkbox\" name=\"" + prefix + box + "\" value=\"on\"" +
           (ticked ? " checked" : "") + "> " + html(box_label) + "</label></p>\n";
}

}  // namespace

// Shows the search form and, once it has been submitted, lists the matching cache objects or
// deletes them. The cache view tables follow in every case.
void interface_page_cache(InterfacePage& page) {
    std::string& out = page.out;
    heading(out, texts::kCacheInfo);
    // Without a "cache" section the page shows only its heading and a note.
    CacheSection* cache = section_get<CacheSection>("cache");
    if (cache == nullptr) return page_note(out, texts::kNoCache);
    const CGIMap& args = page.args;
    const std::string& pattern = args.get("pattern");
    form_start(out, "cache", page.admin ? "post" : "get");
    // The hidden field marks a submitted form. A first visit lists nothing from the search.
    out += "<input type=\"hidden\" name=\"show\" value=\"yes\">\n";
    text_field(out, texts::kLogMatch, "pattern", pattern);
    date_fields(out, args, texts::kModifiedAfter, "ma", "epoch", texts::kEpoch);
    date_fields(out, args, texts::kModifiedBefore, "mb", "curtime", texts::kNow);
    date_fields(out, args, texts::kAccessedAfter, "aa", "epoch", texts::kEpoch);
    date_fields(out, args, texts::kAccessedBefore, "ab", "curtime", texts::kNow);
    out += "<p>" + html(texts::kFileSize) +
           ": <input type=\"text\" size=\"8\" name=\"minsize\" value=\"" +
           html(args.get("minsize")) +
           "\"> - <input type=\"text\" size=\"8\" name=\"maxsize\" value=\"" +
           html(args.get("maxsize")) +
           "\"> <label><input type=\"checkbox\" name=\"allsizes\" "
           "value=\"on\"" +
           (args.get("allsizes") == "on" || args.get("minsize").empty() ? " checked" : "") + "> " +
           html(texts::kAllSizes) + "</label></p>\n";
    if (page.admin)
        out += "<p><label><input type=\"checkbox\" name=\"delete\" value=\"on\"> " +
               std::string(texts::kDeleteMatches) + "</label></p>\n";
    form_end(out);
    if (args.get("show") == "yes") {
        RegexPtr match = pattern.empty() ? nullptr : reg_compile(pattern, 1);
        const CacheBounds bounds = cache_bounds(args);
        // Deleting needs page.change as well as the box, so a GET carrying delete=on only lists
        // the objects.
        const bool remove = page.change && args.get("delete") == "on";
        int listed = 0, in_use = 0;
        // When a non-empty pattern gives no expression, the search is skipped and both counts stay
        // 0.
        if (match || pattern.empty()) {
            std::vector<CacheSection::ObjectRow> shown;
            // SIZE_MAX asks for every object row. The display cap is applied below, not here.
            for (const auto& row : cache->object_rows(SIZE_MAX)) {
                if ((match && !match->search(row.key)) || !bounds.holds(row)) continue;
                // Objects in use are counted but neither deleted nor listed.
                if (row.refcount > 0) {
                    ++in_use;
                    continue;
                }
                // The listed count includes every match, not only those shown. With 1500 matches,
                // 1000 rows appear and the note reports 1500.
                if (remove)
                    cache->invalidate_key(row.key);
                else if (shown.size() < kCacheViewRows)
                    shown.push_back(row);
                ++listed;
            }
            // After a deletion no table is drawn; only the counts are reported.
            if (!remove) {
                page_table_start(out, "", {"URL", "Size", "Memory", "Disk", "Users"});
                size_t n = 0;
                for (const auto& row : shown)
                    page_table_row(
                        out, n++,
                        {row.key, std::to_string(row.size), (row.flags & CACHE_MEM) ? "yes" : "no",
                         (row.flags & CACHE_DISK) ? "yes" : "no", std::to_string(row.refcount)});
                page_table_end(out);
            }
        }
        if (remove) page_note(out, total_text(listed, true));
        // Each count line is formatted into 96 bytes, and snprintf cuts any longer text.
        char line[96];
        snprintf(line, sizeof line, texts::kListed, listed);
        page_note(out, line);
        snprintf(line, sizeof line, texts::kInUse, in_use);
        page_note(out, line);
    }
    // The view tables follow the search and use the same pattern text.
    out += cache_view_tables(*cache, kCacheViewRows, pattern);
}

namespace {

/// The file the page names, confined to the configuration file's folder; logs a refusal.
std::optional<std::string> confined_file(InterfacePage& page, const std::string& name) {
    // Returns the confined path. When the name is refused, it logs the client's address and the
    // name as a security warning and writes an error note before returning none.
    std::optional<std::string> path = config_path_confined(name, options().configfile);
    if (!path) {
        putlog(LOG_WARNINGS | LOG_SECURITY, texts::kPathRefused, page.connection.ip.c_str(),
               name.c_str());
        page_note(page.out, texts::kOutsideFolder, "error");
    }
    return path;
}

}  // namespace

// Saves only for an administrator's POST that names a file, then returns without redrawing the
// form. Other administrators get the form, preset with the current configuration file.
void interface_page_save(InterfacePage& page) {
    std::string& out = page.out;
    heading(out, texts::kSaveTitle);
    const std::string& name = page.args.get("filename");
    if (page.change && !name.empty()) {
        if (auto path = confined_file(page, name)) {
            // The save goes to the confined path, not to the name as typed.
            bool saved = config_save(*path);
            if (saved)
                putlog(LOG_REQUESTS, texts::kSaved, page.connection.ip.c_str(), path->c_str());
            page_note(out, saved ? texts::kFileSaved : texts::kSaveFailed,
                      saved ? "done" : "error");
        }
        return;
    }
    if (!page.admin) return page_note(out, texts::kAdminOnly);
    form_start(out, "save");
    text_field(out, "File", "filename", options().configfile);
    form_end(out);
}

void interface_page_load(InterfacePage& page) {
    std::string& out = page.out;
    heading(out, texts::kLoadTitle);
    const std::string& name = page.args.get("filename");
    if (page.change && !name.empty()) {
        // A URL is fetched and checked whole like a file; a file must lie in the folder of the
        // configuration file.
        const bool url = name.compare(0, 7, "http://") == 0;
        std::optional<std::string> path =
            url ? std::optional<std::string>(name) : confined_file(page, name);
        if (path) {
            // Only "no" gives mode 0. Any other value, or none, gives mode 1.
            int mode = page.args.get("overwrite") == "no" ? 0 : 1;
            const Result<void, ConfigLoad> loaded =
                url ? config_url_load(mode, *path) : config_load(mode, *path);
            if (loaded) {
                // Any password in the URL is hidden before the name reaches the log.
                putlog(LOG_REQUESTS, texts::kLoaded, page.connection.ip.c_str(),
                       url_hide_password(*path).c_str());
                // The after-load work runs only when the load succeeded.
                interface_after_load();
            }
            page_note(out, loaded ? texts::kFileLoaded : texts::kLoadFailed,
                      loaded ? "done" : "error");
            // Besides the general failure note, the loader's own message is shown when it gives
            // one.
            if (!loaded && !loaded.message().empty()) page_note(out, loaded.message(), "error");
        }
        return;
    }
    if (!page.admin) return page_note(out, texts::kAdminOnly);
    form_start(out, "load");
    text_field(out, "File", "filename", options().configfile);
    out += "<p>" + std::string(texts::kOverwrite) +
           ": <label><input type=\"radio\" name=\"overwrite\" value=\"yes\" checked> Yes</label> "
           "<label><input type=\"radio\" name=\"overwrite\" value=\"no\"> No</label></p>\n";
    form_end(out);
}

namespace {

/// Host and path of what was typed into a search field: a URL, or a host with or without a
/// path; the scheme and port are dropped.
std::pair<std::string, std::string> host_and_path(std::string_view text) {
    if (size_t scheme = text.find("://"); scheme != std::string_view::npos)
        text.remove_prefix(scheme + 3);
    const size_t slash = text.find('/');
    std::string_view host = text.substr(0, slash);
    const std::string path(slash == std::string_view::npos ? "/" : text.substr(slash));
    // A host holding "]" is left whole, so the colons of a bracketed literal are not taken for a
    // port.
    if (size_t colon = host.rfind(':');
        colon != std::string_view::npos && host.find(']') == std::string_view::npos)
        host = host.substr(0, colon);
    return {std::string(host), path};
}

}  // namespace

// The form always uses GET, since a lookup changes nothing.
void interface_page_urlbl(InterfacePage& page) {
    std::string& out = page.out;
    heading(out, texts::kUrlblTitle);
    const URLBLSection* urlbl = section_get<URLBLSection>("urlblacklist");
    if (!urlbl) return page_note(out, texts::kUrlblOff);
    char loaded[96];
    // The number of loaded categories is formatted into 96 bytes.
    snprintf(loaded, sizeof loaded, texts::kUrlblLoaded, urlbl->categories());
    page_note(out, loaded);
    const std::string& url = page.args.get("url");
    form_start(out, "urlbl", "get");
    text_field(out, "URL", "url", url);
    form_end(out);
    if (url.empty()) return;
    // The lookup uses only host and path, so the scheme and port of the typed text do not matter.
    auto [host, path] = host_and_path(url);
    const std::vector<std::string> found = urlbl->categories_of(host, path);
    if (found.empty()) return page_note(out, texts::kUrlblNotListed);
    page_table_start(out, "", {"Category"});
    size_t row = 0;
    for (const std::string& category : found) page_table_row(out, row++, {category});
    page_table_end(out);
}

namespace {

// The profiles are joined with "," and shown whole; only the export limits their length.
void ldap_row(std::string& out, size_t row, const DnCacheEntry& entry, time_t now) {
    page_table_row(out, row,
                   {entry.login, entry.dn, entry.domain, entry.profiles.join(","),
                    age_text(entry.inserted, now)});
}

/// A value of the DN cache export: HTML-escaped, and control bytes as character references, so
/// that no value can end its line or field, nor put markup into the document.
std::string export_value(std::string_view value) {
    // html runs first, so the "&" of the references added here is not escaped again. A newline,
    // for example, becomes "&#10;".
    std::string out;
    for (char c : html(value)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            out += "&#" + std::to_string(byte) + ";";
        else
            out += c;
    }
    return out;
}

/// The profiles of an entry joined by ",", as many whole ones as fit the export's limit.
std::string export_groups(const StringList& profiles) {
    // Stops at the first profile that does not fit, so later, shorter ones are dropped too. With a
    // limit of 10, "abc", "defgh" and "xy" give "abc,defgh".
    std::string joined;
    for (const std::string& profile : profiles) {
        const size_t grown = joined.size() + (joined.empty() ? 0 : 1) + profile.size();
        if (grown > kLdapCacheGroupsMax) break;
        if (!joined.empty()) joined += ',';
        joined += profile;
    }
    return joined;
}

}  // namespace

// Lists the whole DN cache, or one row for each comma-separated name typed into the field.
void interface_page_ldap(InterfacePage& page) {
    std::string& out = page.out;
    heading(out, texts::kLdapTitle);
    const std::string& names = page.args.get("upn");
    form_start(out, "ldap", "get");
    text_field(out, texts::kLdapUpn, "upn", names);
    form_end(out);
    const time_t now = time(nullptr);
    page_table_start(out, "", {"Login", "DN", "Domain", "Profiles", "Age"});
    size_t row = 0;
    if (names.empty()) {
        for (const DnCacheEntry& entry : dn_cache_rows()) ldap_row(out, row++, entry, now);
        return page_table_end(out);
    }
    // Each name is looked up as a login is: "login@domain" and "domain\\login" in that domain.
    for (const std::string& name : StringList(names, ',')) {
        // Only spaces are trimmed; a tab stays part of the name.
        std::string_view typed = name;
        while (!typed.empty() && typed.front() == ' ') typed.remove_prefix(1);
        while (!typed.empty() && typed.back() == ' ') typed.remove_suffix(1);
        if (typed.empty()) continue;
        // A name not in the cache still gets a row, which shows it with the not-found texts.
        if (std::optional<DnCacheEntry> found = dn_cache_find(typed))
            ldap_row(out, row++, *found, now);
        else
            page_table_row(out, row++,
                           {typed, "", texts::kLdapNoDomain, texts::kLdapNoGroups, "-"});
    }
    page_table_end(out);
}

// Builds one line for each DN cache entry, choosing the format with groups only when some groups
// fit the limit.
std::string ldap_cache_export() {
    std::string body;
    for (const DnCacheEntry& entry : dn_cache_rows()) {
        const std::string login = export_value(entry.login);
        const std::string dn = export_value(entry.dn);
        const std::string groups = export_value(export_groups(entry.profiles));
        // The buffer holds the three values and 8 more bytes. snprintf cuts the line at that size,
        // terminator included, so the formats' own text must fit in the rest.
        std::vector<char> line(login.size() + dn.size() + groups.size() + 8);
        if (groups.empty())
            snprintf(line.data(), line.size(), texts::kLdapCacheLine, login.c_str(), dn.c_str());
        else
            snprintf(line.data(), line.size(), texts::kLdapCacheGroupsLine, login.c_str(),
                     dn.c_str(), groups.c_str());
        body += line.data();
    }
    return body;
}

// Shows the category scores of each comma-separated host, after purging it from the category cache
// first when an administrator's POST asks for that.
void interface_page_cprofile(InterfacePage& page) {
    std::string& out = page.out;
    heading(out, texts::kCprofileTitle);
    CProfilesSection* cprofiles = section_get<CProfilesSection>("cProfiles");
    if (!cprofiles || !cprofiles->is_enabled()) return page_note(out, texts::kCprofileOff);
    const std::string& domains = page.args.get("domain");
    // Dropping a site from the category cache changes state: only an administrator's checked
    // POST does it; a plain look at the page reads the cache (asking the zone on a miss).
    const bool refresh = page.change && page.args.get("refresh") != "no";
    form_start(out, "cprofile", page.admin ? "post" : "get");
    text_field(out, texts::kCprofileHostname, "domain", domains);
    if (page.admin)
        out += "<p>" + html(texts::kCprofileRefresh) +
               ": <label><input type=\"radio\" name=\"refresh\" value=\"yes\" checked> "
               "Yes</label> <label><input type=\"radio\" name=\"refresh\" value=\"no\"> "
               "No</label></p>\n";
    form_end(out);
    for (const std::string& domain : StringList(domains, ',')) {
        std::string_view typed = domain;
        while (!typed.empty() && typed.front() == ' ') typed.remove_prefix(1);
        while (!typed.empty() && typed.back() == ' ') typed.remove_suffix(1);
        // The typed text may be a URL; only its host is looked up, and an empty host is skipped.
        const std::string site = host_and_path(typed).first;
        if (site.empty()) continue;
        // Purging first makes the search that follows miss the cache, so the scores are fetched
        // anew.
        if (refresh) cprofiles->cp_cache_purge(site);
        // A host with no result shows every category with a score of 0.
        const CategoryScores scores = cprofiles->cp_cache_search(site).value_or(CategoryScores{});
        page_table_start(out, site, {"Category", "Score"});
        // Negative scores are shown as 0.
        for (int i = 0; i < kCategoryCount; ++i)
            page_table_row(out, static_cast<size_t>(i),
                           {cprofiles_category_name(i),
                            std::to_string(std::max(scores[static_cast<size_t>(i)], 0))});
        page_table_end(out);
    }
}
