// URL blacklist: refuses requests whose host (or host and path) is listed in a category of a
// local database, read at start-up from a directory of category lists.
#include "filters/urlbl.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>

#include "config/profile.h"
#include "filters/filter_page.h"
#include "filters/order.h"
#include "filters/urlbl_texts.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/urlcommand.h"
#include "logging/log.h"
#include "runtime/assert.h"
#include "runtime/text.h"
#include "runtime/url.h"

using namespace urlbl_texts;

namespace {

using T = FieldType;

// The indices are the ones settings_build reads from globals[0] to globals[3].
const std::vector<FieldSpec> kUrlblGlobals{
    {0, "enabled", T::BOOL},
    {1, "order", T::BOOL},
    {2, "directory", T::STRING},
    {3, "template", T::STRING},
};

// The allow list and the block list both use this layout; urlbl_from_item reads the indices f[0]
// to f[5].
const std::vector<FieldSpec> kUrlblItems{
    {0, "enabled", T::BOOL},
    {1, "comment", T::STRING},
    {2, "ldap_profiles", T::STRING_LIST},
    {3, "profiles", T::STRING_LIST},
    {4, "blacklists", T::STRING_LIST},
    {5, "template", T::STRING},
};

/// Longest list line taken; longer ones are skipped rather than cut into pieces that would each
/// list something nobody wrote.
constexpr size_t kLineMax = 1023;
// Longest host add_url takes from a url line; longer ones are skipped, while add_domain has no
// such limit.
constexpr size_t kHostMax = 511;

// Removes spaces and tabs only; other white space stays part of the line.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

/// A listed host in the form requests are compared in: lower case, without a trailing dot.
std::string list_host(std::string_view host) {
    // For example "Casino.Test." becomes "casino.test", and a name made only of dots becomes
    // empty, which the callers skip.
    std::string out(host);
    string_tolower(out);
    while (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

/// Calls take(line) for every non-blank line of the file (a line ends at its first CR, or at
/// LF when it has none); false when the file cannot be opened.
template <class Take>
bool lines_read(const std::string& path, Take&& take) {
    // The "e" mode opens the file close-on-exec on glibc; the deleter closes it on every return.
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "re"), fclose);
    if (!file) return false;
    std::string line;
    bool overlong = false;
    // A line may span two reads, so each piece's text is appended to line until its LF arrives.
    char piece[65536];
    size_t got;
    auto finish = [&] {
        // Cuts at the first CR and trims, so "a.test \r" gives "a.test".
        const std::string_view text = trim(std::string_view(line).substr(0, line.find('\r')));
        if (!overlong && !text.empty()) take(text);
        line.clear();
        overlong = false;
    };
    while ((got = fread(piece, 1, sizeof piece, file.get())) > 0) {
        std::string_view rest(piece, got);
        while (!rest.empty()) {
            const size_t end = rest.find('\n');
            const std::string_view part = rest.substr(0, end);
            if (!overlong) {
                // Up to kLineMax + 1 bytes before the LF are kept; once a line is longer it is
                // dropped, and its remaining parts are ignored until the next LF.
                if (line.size() + part.size() > kLineMax + 1)  // one CR may follow the text
                    overlong = true, line.clear();
                else
                    line.append(part);
            }
            // No LF in the rest of this piece: the line goes on in the next read.
            if (end == std::string_view::npos) break;
            finish();
            rest.remove_prefix(end + 1);
        }
    }
    // Takes a last line that has no LF after it.
    if (!line.empty()) finish();
    // True even when lines were skipped; only a file that cannot be opened gives false.
    return true;
}

bool is_directory(const std::string& path) {
    // stat follows symbolic links, so a link to a directory counts as a category.
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Reads the fields by the indices of kUrlblItems.
URLBL urlbl_from_item(const Item& item) {
    const FieldVector& f = item.fields;
    URLBL entry;
    entry.enabled = f[0].value != 0;
    entry.comment = f[1].text;
    entry.ldap_profiles = f[2].strings;
    entry.profiles = f[3].strings;
    entry.blacklists = f[4].strings;
    entry.template_name = f[5].text;
    return entry;
}

}  // namespace

// ---- one category ----

uint32_t BlacklistCategory::store(std::string_view s) {
    // Returns where s starts in the shared text pool; callers check beforehand that the pool stays
    // within uint32_t offsets.
    const size_t offset = text_.size();
    text_.append(s);
    return static_cast<uint32_t>(offset);
}

void BlacklistCategory::add_domain(std::string_view name) {
    const std::string host = list_host(name);
    // An empty host, or one that would push the pool past the uint32_t range, is dropped without
    // notice.
    if (host.empty() || text_.size() + host.size() > std::numeric_limits<uint32_t>::max()) return;
    // A domain line lists the whole host, so it has no path (offset and length 0).
    added_.push_back({store(host), static_cast<uint32_t>(host.size()), 0, 0, true});
}

void BlacklistCategory::add_url(std::string_view line) {
    const size_t slash = line.find('/');
    // A line without a slash is all host and lists no path.
    const std::string host = list_host(line.substr(0, slash));
    // Listed paths take the form requests are matched in, so "/a//b" lists what "/a/b" asks.
    const std::string path =
        slash == std::string_view::npos ? std::string() : path_normalise(line.substr(slash));
    // Lines over the host or path limit are skipped rather than stored in part.
    if (host.empty() || host.size() > kHostMax || path.size() > kLineMax) return;
    if (text_.size() + host.size() + path.size() > std::numeric_limits<uint32_t>::max()) return;
    const uint32_t offset = store(host);
    const uint32_t path_offset = store(path);
    added_.push_back({offset, static_cast<uint32_t>(host.size()), path_offset,
                      static_cast<uint32_t>(path.size()), false});
}

// Turns the unordered added_ list into names_, sorted by host with one Name per distinct host, so
// find can binary-search it.
void BlacklistCategory::seal() {
    if (added_.empty()) return;
    // stable_sort keeps lines with the same host in the order read, so their paths stay in file
    // order.
    std::stable_sort(added_.begin(), added_.end(), [this](const Added& a, const Added& b) {
        return text(a.offset, a.length) < text(b.offset, b.length);
    });
    // Names already sealed join the merge as whole domains or with their paths.
    std::vector<Name> names;
    std::vector<PathRef> paths;
    names.reserve(added_.size());
    size_t i = 0;
    while (i < added_.size()) {
        const std::string_view name = text(added_[i].offset, added_[i].length);
        size_t j = i;
        bool whole = false;
        // Groups every line with the same host; one whole listing makes the host whole.
        while (j < added_.size() && text(added_[j].offset, added_[j].length) == name)
            whole |= added_[j++].whole;
        // paths_first is where this host's paths will start in paths; it stays unused when the
        // host is whole.
        Name entry{added_[i].offset, added_[i].length, static_cast<uint32_t>(paths.size()), 0};
        // A domain listed whole stays whole, whatever paths are listed for it too.
        if (!whole) {
            for (size_t k = i; k < j; ++k)
                paths.push_back({added_[k].path_offset, added_[k].path_length});
            entry.paths_count = static_cast<uint32_t>(j - i);
        }
        names.push_back(entry);
        i = j;
    }
    FRELLA_ASSERT(names_.empty());  // a category is read once
    names_ = std::move(names);
    paths_ = std::move(paths);
    // Swapping with an empty vector frees added_'s memory, which clear() would keep.
    std::vector<Added>().swap(added_);
    names_.shrink_to_fit();
    paths_.shrink_to_fit();
}

// Needs names_ sorted, which only seal provides; before it names_ is empty and every lookup gives
// nullptr.
const BlacklistCategory::Name* BlacklistCategory::find(std::string_view name) const {
    auto it = std::lower_bound(
        names_.begin(), names_.end(), name,
        [this](const Name& n, std::string_view key) { return text(n.offset, n.length) < key; });
    if (it == names_.end() || text(it->offset, it->length) != name) return nullptr;
    return &*it;
}

// The host is compared exactly, so callers pass it in list form; a listed path matches any request
// path that starts with it, ignoring case.
bool BlacklistCategory::matches(std::string_view host, std::string_view path) const {
    // Suffixes at label boundaries, shortest first: "test", "casino.test", "www.casino.test".
    size_t start = host.size();
    while (true) {
        // Traced for "a.b": start 3 finds the dot at 1 and tries "b", then start 1 finds none and
        // tries "a.b", and begin 0 ends the loop. An empty host tries "" once, which is never
        // stored.
        const size_t dot = start == 0 ? std::string_view::npos : host.rfind('.', start - 1);
        const size_t begin = dot == std::string_view::npos ? 0 : dot + 1;
        if (const Name* found = find(host.substr(begin))) {
            // A whole host matches every path.
            if (found->paths_count == 0) return true;
            for (uint32_t k = 0; k < found->paths_count; ++k) {
                const PathRef& ref = paths_[found->paths_first + k];
                if (path.size() >= ref.length &&
                    strncasecmp(path.data(), text_.data() + ref.offset, ref.length) == 0)
                    return true;
            }
        }
        if (begin == 0) return false;
        start = dot;
    }
}

// Each subdirectory is one category named after it; its "domains" and "urls" files are both
// optional, and other entries are skipped.
std::optional<BlacklistDatabase> urlbl_database_read(const std::string& directory) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
    if (!dir) return std::nullopt;
    BlacklistDatabase database;
    while (const dirent* item = readdir(dir.get())) {
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = directory + "/" + name;
        if (!is_directory(path)) continue;
        BlacklistCategory& category = database[name];
        // A missing file gives false, which is ignored, so a category can be empty.
        lines_read(path + "/domains", [&](std::string_view line) { category.add_domain(line); });
        lines_read(path + "/urls", [&](std::string_view line) { category.add_url(line); });
        // Sealed once both files are read, since find works on sealed categories only.
        category.seal();
    }
    // Only a directory that cannot be opened gives none; an empty one gives an empty database.
    return database;
}

// ---- the section ----

URLBLSection::URLBLSection() : SettingsSection("urlblacklist", 0) {
    // Publishing at construction means settings() always has a snapshot before the first update.
    publish(settings_build());
}

URLBLSection::URLBLSection(const tinyxml2::XMLDocument& schema)
    : SettingsSection(schema, "urlblacklist", 0) {
    publish(settings_build());
}

const std::vector<FieldSpec>& URLBLSection::global_layout() {
    return kUrlblGlobals;
}
const std::vector<FieldSpec>& URLBLSection::item_layout() {
    return kUrlblItems;
}

// Subsection 0 holds the allow entries and subsection 1 the block entries, both in the kUrlblItems
// layout.
std::shared_ptr<const URLBLSettings> URLBLSection::settings_build() const {
    FRELLA_ASSERT(globals.size() >= kUrlblGlobals.size());
    FRELLA_ASSERT(subsections.size() >= 2);
    for (size_t list = 0; list < 2; ++list)
        FRELLA_ASSERT(subsections[list].fields.size() >= kUrlblItems.size());
    auto s = std::make_shared<URLBLSettings>();
    s->enabled = globals[0].value;
    s->order = globals[1].value;
    s->directory = globals[2].text;
    s->template_name = globals[3].text;
    for (const auto& item : subsections[0].items) s->allow.push_back(urlbl_from_item(item));
    for (const auto& item : subsections[1].items) s->block.push_back(urlbl_from_item(item));
    return s;
}

void URLBLSection::update() {
    publish(settings_build());
}

void URLBLSection::load() {
    // Reads the directory from the current snapshot, not from a connection's configuration.
    const std::string directory = settings()->directory;
    // A large database takes seconds to read; requests go on with the one they have meanwhile.
    std::optional<BlacklistDatabase> database = urlbl_database_read(directory);
    if (!database) {
        // On failure the database already published stays in use.
        putlog(LOG_URLBL, kLoadFailed, directory.c_str());
        return;
    }
    const int count = static_cast<int>(database->size());
    // Readers that already hold the old database keep it alive through their shared_ptr until they
    // finish.
    database_.publish(std::make_shared<const BlacklistDatabase>(std::move(*database)));
    putlog(LOG_URLBL, kLoaded, count);
}

size_t URLBLSection::categories() const {
    return database_.get()->size();
}

// Lists every category that matches, not only the first; host and path are brought into list form
// first.
std::vector<std::string> URLBLSection::categories_of(std::string_view host,
                                                     std::string_view path) const {
    const std::string name = list_host(host);
    const std::string normalised = path_normalise(path);
    std::vector<std::string> found;
    // Held for the whole loop, so a load publishing a new database meanwhile cannot free the one
    // being read.
    const std::shared_ptr<const BlacklistDatabase> database = database_.get();
    for (const auto& [category, list] : *database)
        if (list.matches(name, normalised)) found.push_back(category);
    return found;
}

namespace {

/// The category of the first listed match of entry's blacklists, or none.
const std::string* entry_match(const BlacklistDatabase& database, const URLBL& entry,
                               const ClientConnection& connection, std::string_view host,
                               std::string_view path) {
    // A disabled entry or one whose profiles do not match gives nullptr without looking at the
    // database.
    if (!entry.enabled || !profile_find(connection.ldap_profiles, entry.ldap_profiles) ||
        !profile_find(connection.profiles, entry.profiles))
        return nullptr;
    // Categories are tried in the database's order, not in the order of the entry's blacklists;
    // the returned name lives in the database.
    for (const auto& [name, category] : database)
        if (entry.blacklists.has(name) && category.matches(host, path)) return &name;
    return nullptr;
}

}  // namespace

const URLBL* URLBLSection::check(ClientConnection& connection) const {
    return check(connection, *settings(connection.config));
}

// Takes the snapshot from the caller, so check_and_block decides with the same settings it read
// the enabled flag from.
const URLBL* URLBLSection::check(ClientConnection& connection, const URLBLSettings& current) const {
    const HttpHeader& request = *connection.txn.request;
    const std::string& host = request.host;
    // Listed paths are compared with the normalised path: "/%50oker", "//poker" and
    // "/x/../poker" are the listed "/Poker" all the same.
    const std::string path = path_normalise(request.path);
    // The category names recorded below are copied into the request before this returns.
    const std::shared_ptr<const BlacklistDatabase> database = database_.get();
    // The lambda is called for an entry and answers whether it matches, recording the category on
    // each match.
    return order_check(
        current.order != 0, current.allow, current.block, default_, [&](const URLBL& entry, bool) {
            const std::string* category = entry_match(*database, entry, connection, host, path);
            if (category == nullptr) return false;
            // Recorded for every matching entry, so that an admitted request still shows why.
            connection.txn.variables.erase("FILTER");
            connection.txn.variables.erase("REASON");
            connection.txn.variables["CATEGORY"] = *category;
            connection.txn.variables["FILTER"] = kFilterName;
            putlog(LOG_URLBL, kMatch, connection.ip.c_str(), category->c_str());
            connection.txn.logentry.filter_name = kLogFilter;
            connection.txn.logentry.filter_reason = *category;
            return true;
        });
}

// Returns true only when the request was refused; a bypass, no request or an empty host skip the
// check.
bool URLBLSection::check_and_block(ClientConnection& connection) const {
    if (connection.txn.bypass_mask & BYPASS_URLBL) return false;
    if (!connection.txn.request || connection.txn.request->host.empty()) return false;
    const SettingsView<URLBLSettings> current = settings(connection.config);
    if (current->enabled == 0) return false;
    const URLBL* blocker = check(connection, *current);
    if (blocker == nullptr) return false;
    // The page is the entry's template, else the section's, else the built-in default.
    const std::string page = !blocker->template_name.empty()   ? blocker->template_name
                             : !current->template_name.empty() ? current->template_name
                                                               : kDefaultTemplate;
    const HttpHeader& request = *connection.txn.request;
    putlog(LOG_URLBL, kBlocked, request.host.c_str(), request.path.c_str());
    const std::string reason = connection.txn.logentry.filter_reason;
    // "-" stands for an empty reason in the refusal.
    filters_refuse(connection, page, kLogFilter, reason.empty() ? "-" : reason);
    return true;
}

// Stop when the request was refused, Continue otherwise, including when there is no connection.
Verdict urlbl_reqcheck(void* self, ClientConnection* connection, Filebuf* /*buffer*/) {
    if (connection == nullptr) return Verdict::Continue;
    return static_cast<const URLBLSection*>(self)->check_and_block(*connection) ? Verdict::Stop
                                                                                : Verdict::Continue;
}

Verdict urlbl_configure(void* self, void*, void*) {
    // The database is read once: a later change of directory takes effect at the next start.
    static std::once_flag loaded;
    // A failed load is not tried again, since call_once counts it as done.
    std::call_once(loaded, [self] { static_cast<URLBLSection*>(self)->load(); });
    return Verdict::Continue;
}
