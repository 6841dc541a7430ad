// Virus scanning: buffered response bodies go to a clamd scanning daemon, and infected ones are
// answered with the virus page; what cannot be scanned is refused unless the settings let it
// through.
#include "filters/clamav.h"

#include <mutex>

#include "config/profile.h"
#include "filters/clamav_texts.h"
#include "http/access_record.h"
#include "http/connection.h"
#include "http/header.h"
#include "logging/log.h"
#include "net/filebuf.h"
#include "process/timers.h"
#include "runtime/assert.h"
#include "templates/template.h"

using namespace clamav_texts;

namespace {

using T = FieldType;

const std::vector<FieldSpec> kClamavGlobals{
    {0, "enabled", T::BOOL},
    {1, "clamd", T::STRING},
    {2, "clamd_port", T::INT},
    {3, "template", T::STRING},
    {4, "pass_unscanned", T::BOOL},
    {5, "scan_timeout", T::INT},
    {6, "stream_max", T::FILE_SIZE},
    {7, "idle_timeout", T::INT},
    {8, "unscanned_template", T::STRING},
};

const std::vector<FieldSpec> kClamavItems{
    {0, "enabled", T::BOOL},
    {1, "comment", T::STRING},
    {2, "ldap_profiles", T::STRING_LIST},
    {3, "profiles", T::STRING_LIST},
    {4, "template", T::STRING},
};

/// Seconds between two cleanings of the pool: short, so that idle connections go at about the
/// idle time-out rather than a period later.
constexpr int kCleanPeriod = 10;
/// Seconds a verdict is waited for when the setting is not positive.
constexpr int kScanTimeoutDefault = 10;

ClamAV entry_from_item(const Item& item) {
    const FieldVector& f = item.fields;
    ClamAV entry;
    entry.enabled = f[0].value == 1;
    entry.comment = f[1].text;
    entry.ldap_profiles = f[2].strings;
    entry.profiles = f[3].strings;
    entry.template_name = f[4].text;
    return entry;
}

/// Why a response could not be scanned, with the status a refusal of it takes: a scanner
/// that fails is a service fault (503); a file too large to scan is refused as policy (403).
struct Unscanned {
    const char* why;
    int status;
};

Unscanned unscanned_of(ScanOutcome outcome) {
    switch (outcome) {
        case ScanOutcome::Unreachable:
            return {kWhyUnreachable, 503};
        case ScanOutcome::WriteFailed:
            return {kWhyWrite, 503};
        case ScanOutcome::ReadFailed:
            return {kWhyRead, 503};
        case ScanOutcome::TimedOut:
            return {kWhyTimeout, 503};
        case ScanOutcome::ScannerError:
            return {kWhyError, 503};
        case ScanOutcome::SizeLimit:
            return {kWhyStreamLimit, 403};
        case ScanOutcome::Malformed:
        case ScanOutcome::Clean:
        case ScanOutcome::Infected:
            break;
    }
    return {kWhyMalformed, 503};
}

const char* url_of(const ClientConnection& connection) {
    return connection.txn.request ? connection.txn.request->url.c_str() : "-";
}

void answer(ClientConnection& connection, const std::string& page, const char* fallback, int status,
            const std::string& reason) {
    connection.txn.variables.erase("FILTER");
    connection.txn.variables.erase("REASON");
    connection.txn.variables["FILTER"] = kFilterName;
    connection.txn.variables["REASON"] = reason;
    // A refused answer is never what the cache keeps for the URL.
    connection.txn.flags &= ~CONN_CACHE_WRITING;
    // A configured page that does not exist must not leave the client without an answer.
    if (!template_send(connection, page, status) && page != fallback)
        template_send(connection, fallback, status);
    access_log_refusal(connection, status, kScannerName, reason);
}

/// A response that could not be scanned: passed on when the settings allow it, else refused.
/// True when refused.
bool unscanned(ClientConnection& connection, const ClamavScan& scan, Unscanned why) {
    if (scan.pass_unscanned) {
        putlog(LOG_ANTIVIRUS | LOG_WARNINGS, kUnscannedPassed, connection.ip.c_str(),
               url_of(connection), why.why);
        return false;
    }
    putlog(LOG_ANTIVIRUS | LOG_WARNINGS, kUnscannedRefused, connection.ip.c_str(),
           url_of(connection), why.why);
    const std::string page =
        scan.unscanned_template.empty() ? kUnscannedTemplate : scan.unscanned_template;
    answer(connection, page, kUnscannedTemplate, why.status,
           std::string("not scanned: ") + why.why);
    return true;
}

void block_virus(ClientConnection& connection, const ClamavScan& scan, const std::string& virus) {
    putlog(LOG_ANTIVIRUS, kDetected, virus.c_str());
    connection.txn.variables["AVSCANNER"] = kScannerName;
    connection.txn.variables["VIRUSNAME"] = virus;
    answer(connection, scan.template_name, kDefaultTemplate, 403, virus);
}

}  // namespace

ClamAVSection::ClamAVSection() : SettingsSection("clamav", 0) {
    publish(settings_build());
}

ClamAVSection::ClamAVSection(const tinyxml2::XMLDocument& schema)
    : SettingsSection(schema, "clamav", 0) {
    publish(settings_build());
}

const std::vector<FieldSpec>& ClamAVSection::global_layout() {
    return kClamavGlobals;
}
const std::vector<FieldSpec>& ClamAVSection::item_layout() {
    return kClamavItems;
}

std::shared_ptr<const ClamAVSettings> ClamAVSection::settings_build() const {
    FRELLA_ASSERT(globals.size() >= kClamavGlobals.size());
    auto s = std::make_shared<ClamAVSettings>();
    s->enabled = globals[0].value;
    s->clamd = globals[1].text;
    s->clamd_port = globals[2].value;
    s->template_name = globals[3].text;
    s->pass_unscanned = globals[4].value;
    s->scan_timeout = globals[5].value;
    s->stream_max = globals[6].uvalue;
    s->idle_timeout = globals[7].value;
    s->unscanned_template = globals[8].text;
    if (!subsections.empty()) {
        FRELLA_ASSERT(subsections[0].fields.size() >= kClamavItems.size());
        for (const auto& item : subsections[0].items) s->entries.push_back(entry_from_item(item));
    }
    return s;
}

void ClamAVSection::update() {
    publish(settings_build());
    // The scanner's address may have changed: no idle connection outlives the old settings.
    clamav_pool().clean(true, 0);
}

const ClamAV* ClamAVSettings::find(const ClientConnection& connection) const {
    if (enabled != 1 || (connection.txn.bypass_mask & BYPASS_CLAMAV)) return nullptr;
    for (const ClamAV& entry : entries) {
        if (entry.enabled && profile_find(connection.ldap_profiles, entry.ldap_profiles) &&
            profile_find(connection.profiles, entry.profiles))
            return &entry;
    }
    return nullptr;
}

bool ClamAVSection::check_match(ClientConnection& connection) const {
    return settings(connection.config)->find(connection) != nullptr;
}

std::optional<ClamavScan> ClamAVSection::scan_settings(const ClientConnection& connection) const {
    const SettingsView<ClamAVSettings> current = settings(connection.config);
    const ClamAV* entry = current->find(connection);
    if (entry == nullptr) return std::nullopt;
    ClamavScan scan;
    scan.template_name = !entry->template_name.empty()     ? entry->template_name
                         : !current->template_name.empty() ? current->template_name
                                                           : std::string(kDefaultTemplate);
    scan.target.address = current->clamd;
    scan.target.port = current->clamd_port;
    scan.target.timeout = current->scan_timeout > 0 ? current->scan_timeout : kScanTimeoutDefault;
    scan.pass_unscanned = current->pass_unscanned == 1;
    scan.stream_max = current->stream_max;
    scan.idle_timeout = current->idle_timeout;
    scan.unscanned_template = current->unscanned_template;
    return scan;
}

bool ClamAVSection::scanning_enabled() const {
    return settings()->enabled == 1;
}

int ClamAVSection::idle_timeout() const {
    return settings()->idle_timeout;
}

bool ClamAVSection::check_and_block(ClientConnection& connection, const Filebuf* body) const {
    std::optional<ClamavScan> scan = scan_settings(connection);
    if (!scan) return false;
    if (body == nullptr) return unscanned(connection, *scan, {kWhyBuffer, 403});
    if (scan->stream_max != 0 && body->size() > scan->stream_max)
        return unscanned(connection, *scan, {kWhyStreamLimit, 403});
    ScanResult result = clamd_scan(scan->target, body->view(), scan->idle_timeout);
    switch (result.outcome) {
        case ScanOutcome::Clean:
            putlog(LOG_ANTIVIRUS | LOG_DEBUG, "%s", kNoVirus);
            return false;
        case ScanOutcome::Infected:
            block_virus(connection, *scan, result.text);
            return true;
        default:
            putlog(LOG_ANTIVIRUS | LOG_ERRORS, "%s", kFailed);
            return unscanned(connection, *scan, unscanned_of(result.outcome));
    }
}

// ---- processors, hook and timer ----

Verdict clamav_buffcheck(void* self, ClientConnection* connection, Filebuf*) {
    if (connection == nullptr) return Verdict::Continue;
    return static_cast<const ClamAVSection*>(self)->check_match(*connection) ? Verdict::Stop
                                                                             : Verdict::Continue;
}

Verdict clamav_respcheck(void* self, ClientConnection* connection, Filebuf* buffer) {
    if (connection == nullptr) return Verdict::Continue;
    return static_cast<const ClamAVSection*>(self)->check_and_block(*connection, buffer)
               ? Verdict::Stop
               : Verdict::Continue;
}

Verdict clamav_configure(void* self, void*, void*) {
    // The hook runs again after every reload; the timer is started once.
    static std::once_flag started;
    const auto* section = static_cast<const ClamAVSection*>(self);
    std::call_once(started, [section] {
        timers_add(global_timers(), kCleanPeriod, true,
                   [section] { clamav_pool_cleanup(*section); });
    });
    return Verdict::Continue;
}

void clamav_pool_cleanup(const ClamAVSection& section) {
    const bool enabled = section.scanning_enabled();
    clamav_pool().clean(!enabled, section.idle_timeout());
}
