// The status pages of the web interface. Each copies what it shows under the owner's lock and
// renders outside it; every value is HTML-escaped.
#include "web/interface_pages.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <shared_mutex>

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
#include "stats/stats.h"
#include "upstream/serverpool.h"
#include "web/interface_texts.h"

namespace texts = interface_texts;

namespace {

/// Objects listed on the cache page at most.
constexpr size_t kCacheViewRows = 1000;

std::string age_text(time_t since, time_t now) {
    return since == 0 ? "-" : std::to_string(static_cast<long long>(now - since));
}

/// The text of a count line ("... %d").
std::string total_text(int total, bool deleted) {
    char text[128];
    if (deleted)
        snprintf(text, sizeof text, texts::kDeleted, total);
    else
        snprintf(text, sizeof text, texts::kTotalActive, total);
    return text;
}

void heading(std::string& out, std::string_view text) {
    out += "<h1>" + html(text) + "</h1>\n";
}

/// A form's text field row.
void text_field(std::string& out, std::string_view label, std::string_view name,
                std::string_view value, int size = 60) {
    out += "<p><label>" + html(label) + "<br><input type=\"text\" name=\"" + html(name) +
           "\" id=\"" + html(name) + "\" size=\"" + std::to_string(size) + "\" value=\"" +
           html(value) + "\"></label></p>\n";
}

void form_start(std::string& out, const char* action, const char* method = "post") {
    out += "<form class=\"dialog\" method=\"";
    out += method;
    out += "\" action=\"";
    out += action;
    out += "\">\n";
}

void form_end(std::string& out) {
    out += "<p><input type=\"submit\" value=\"Submit\" id=\"submit\"></p></form>\n";
}

}  // namespace

void interface_page_connections(InterfacePage& page) {
    std::string& out = page.out;
    time_t now = time(nullptr);
    page_table_start(out, texts::kTransferring,
                     {"Client ID", "IP", "Requests", "Method", "URL", "Age"});
    int active = 0;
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
    page_note(out, total_text(active, false));
    page_table_start(out, texts::kClientPool, {"Client ID", "IP", "Requests", "Idle"});
    size_t row = 0;
    for (const ClientPoolInfo& parked : clientpool_global().snapshot())
        page_table_row(out, row++,
                       {std::to_string(parked.clientid), parked.ip, std::to_string(parked.requests),
                        std::to_string(parked.idle)});
    page_table_end(out);
}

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
    const HttpHeader* request = page.connection.txn.request.get();
    if (!request) return;
    auto show = [&](const char* title, const std::vector<HeaderLine>& lines) {
        page_table_start(page.out, title, {"Type", "Value"});
        size_t row = 0;
        for (const HeaderLine& line : lines)
            page_table_row(page.out, row++,
                           {line.name, header_is_secret(line.name) ? "***" : line.value});
        page_table_end(page.out);
    };
    show(texts::kUnfiltered, request->headers);
    show(texts::kFiltered,
         (request->flags & HEADER_FLAG_FILTERED) ? request->filtered_headers : request->headers);
}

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

void interface_page_stats(InterfacePage& page) {
    heading(page.out, texts::kStatsTitle);
    page.out += "<table class=\"stats\" width=\"100%\">\n";
    globalstats().display(page.out);
    page.out += "</table>\n";
}

void interface_page_log(InterfacePage& page) {
    std::string& out = page.out;
    LogBuffer& buffer = log_buffer();
    if (page.change) {
        if (page.args.get("clear") == "on") logbuffer_clear(buffer);
        const std::string& size = page.args.get("size");
        char* end = nullptr;
        long long n = size.empty() ? 0 : strtoll(size.c_str(), &end, 10);
        if (!size.empty() && end && *end == '\0' && n > 0 && n <= 1000000)
            logbuffer_resize(buffer, n);
    }
    const std::string& pattern = page.args.get("pattern");
    int64_t max = 0;
    {
        std::shared_lock guard(buffer.lock);
        max = buffer.max;
    }
    form_start(out, "log", page.admin ? "post" : "get");
    text_field(out, texts::kLogMatch, "pattern", pattern);
    if (page.admin) {
        text_field(out, texts::kLogSize, "size", std::to_string(max), 10);
        out += "<p><label><input type=\"checkbox\" name=\"clear\" value=\"on\"> ";
        out += texts::kLogClear;
        out += "</label></p>\n";
    }
    form_end(out);
    RegexPtr match = pattern.empty() ? nullptr : reg_compile(pattern, 1);
    out += "<pre class=\"log\">";
    for (const std::string& line : logbuffer_snapshot(buffer))
        if (!match || match->search(line)) out += html(line) + "\n";
    out += "</pre>\n";
}

void interface_page_cache(InterfacePage& page) {
    std::string& out = page.out;
    heading(out, texts::kCacheInfo);
    if (cache_section == nullptr) return page_note(out, texts::kNoCache);
    const std::string& pattern = page.args.get("pattern");
    form_start(out, "cache", page.admin ? "post" : "get");
    out += "<input type=\"hidden\" name=\"show\" value=\"yes\">\n";
    text_field(out, texts::kLogMatch, "pattern", pattern);
    if (page.admin)
        out += "<p><label><input type=\"checkbox\" name=\"delete\" value=\"on\"> " +
               std::string(texts::kDeleteMatches) + "</label></p>\n";
    form_end(out);
    if (page.change && page.args.get("show") == "yes" && page.args.get("delete") == "on") {
        RegexPtr match = reg_compile(pattern, 1);
        int deleted = 0;
        if (match || pattern.empty()) {
            for (const auto& row : cache_section->object_rows(SIZE_MAX)) {
                if (row.refcount > 0 || (match && !match->search(row.key))) continue;
                cache_section->invalidate_key(row.key);
                ++deleted;
            }
        }
        page_note(out, total_text(deleted, true));
    }
    out += cache_view_tables(*cache_section, kCacheViewRows, pattern);
}

namespace {

/// The file the page names, confined to the configuration file's folder; logs a refusal.
std::optional<std::string> confined_file(InterfacePage& page, const std::string& name) {
    std::optional<std::string> path = config_path_confined(name, options().configfile);
    if (!path) {
        putlog(LOG_WARNINGS | LOG_SECURITY, texts::kPathRefused, page.connection.ip.c_str(),
               name.c_str());
        page_note(page.out, texts::kOutsideFolder, "error");
    }
    return path;
}

}  // namespace

void interface_page_save(InterfacePage& page) {
    std::string& out = page.out;
    heading(out, texts::kSaveTitle);
    const std::string& name = page.args.get("filename");
    if (page.change && !name.empty()) {
        if (auto path = confined_file(page, name)) {
            bool saved = config_save(*path) == 1;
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
        if (auto path = confined_file(page, name)) {
            int mode = page.args.get("overwrite") == "no" ? 0 : 1;
            std::string error;
            bool loaded = config_load(mode, *path, &error) == ConfigLoad::Loaded;
            if (loaded) {
                putlog(LOG_REQUESTS, texts::kLoaded, page.connection.ip.c_str(), path->c_str());
                interface_after_load();
            }
            page_note(out, loaded ? texts::kFileLoaded : texts::kLoadFailed,
                      loaded ? "done" : "error");
            if (!loaded && !error.empty()) page_note(out, error, "error");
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
    if (size_t colon = host.rfind(':');
        colon != std::string_view::npos && host.find(']') == std::string_view::npos)
        host = host.substr(0, colon);
    return {std::string(host), path};
}

}  // namespace

void interface_page_urlbl(InterfacePage& page) {
    std::string& out = page.out;
    heading(out, texts::kUrlblTitle);
    if (!urlbl_section) return page_note(out, texts::kUrlblOff);
    char loaded[96];
    snprintf(loaded, sizeof loaded, texts::kUrlblLoaded, urlbl_section->categories());
    page_note(out, loaded);
    const std::string& url = page.args.get("url");
    form_start(out, "urlbl", "get");
    text_field(out, "URL", "url", url);
    form_end(out);
    if (url.empty()) return;
    auto [host, path] = host_and_path(url);
    const std::vector<std::string> found = urlbl_section->categories_of(host, path);
    if (found.empty()) return page_note(out, texts::kUrlblNotListed);
    page_table_start(out, "", {"Category"});
    size_t row = 0;
    for (const std::string& category : found) page_table_row(out, row++, {category});
    page_table_end(out);
}

void interface_page_ldap(InterfacePage& page) {
    heading(page.out, texts::kLdapTitle);
    time_t now = time(nullptr);
    page_table_start(page.out, "", {"Login", "DN", "Domain", "Profiles", "Age"});
    size_t row = 0;
    for (const DnCacheEntry& entry : dn_cache_rows())
        page_table_row(page.out, row++,
                       {entry.login, entry.dn, entry.domain, entry.profiles.join(","),
                        age_text(entry.inserted, now)});
    page_table_end(page.out);
}

void interface_page_cprofile(InterfacePage& page) {
    std::string& out = page.out;
    heading(out, texts::kCprofileTitle);
    if (!cprofiles_section || !cprofiles_section->is_enabled())
        return page_note(out, texts::kCprofileOff);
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
        const std::string site = host_and_path(typed).first;
        if (site.empty()) continue;
        if (refresh) cprofiles_section->cp_cache_purge(site);
        const CategoryScores scores =
            cprofiles_section->cp_cache_search(site).value_or(CategoryScores{});
        page_table_start(out, site, {"Category", "Score"});
        for (int i = 0; i < kCategoryCount; ++i)
            page_table_row(out, static_cast<size_t>(i),
                           {cprofiles_category_name(i),
                            std::to_string(std::max(scores[static_cast<size_t>(i)], 0))});
        page_table_end(out);
    }
}
