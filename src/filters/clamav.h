// Virus scanning: buffered response bodies go to a clamd scanning daemon, and infected ones are
// answered with the virus page; what cannot be scanned is refused unless the settings let it
// through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/section.h"
#include "filters/clamd.h"
#include "http/stages.h"

struct ClientConnection;
class Filebuf;

/// `bypass_mask` bit that exempts a request from virus scanning.
inline constexpr uint32_t BYPASS_CLAMAV = 0x800;

/// One scanning entry: the connections it selects are scanned.
struct ClamAV {
    bool enabled = false;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    std::string
        template_name;  ///< the virus page for this entry's connections; empty: the section's
};

/// What one scan needs, taken from the settings before the scanner is asked.
struct ClamavScan {
    ClamdTarget target;
    std::string template_name;  ///< the virus page
    bool pass_unscanned = false;
    uint64_t stream_max = 0;
    int idle_timeout = 0;
    std::string unscanned_template;
};

/// The clamav section's settings, one immutable snapshot. The pool of idle scanner
/// connections is running state and lives apart (filters/clamd.h).
struct ClamAVSettings {
    std::vector<ClamAV> entries;
    int32_t enabled = 0;
    std::string clamd;
    int32_t clamd_port = 0;
    std::string template_name;
    int32_t pass_unscanned = 0;
    int32_t scan_timeout = 0;
    uint32_t stream_max = 0;
    int32_t idle_timeout = 0;
    std::string unscanned_template;

    /// The entry that selects the connection for scanning, or none. A disabled section and a
    /// request exempt from scanning have none.
    const ClamAV* find(const ClientConnection& connection) const;
};

/// The section "clamav".
class ClamAVSection : public SettingsSection<ClamAVSettings> {
public:
    ClamAVSection();
    /// From a given schema document (tests).
    explicit ClamAVSection(const tinyxml2::XMLDocument& schema);

    /// Rebuilds the entries and closes every idle scanner connection.
    void update() override;

    /// The buffer decision: true when the response must be held back to be scanned.
    bool check_match(ClientConnection& connection) const;
    /// Scans the body and answers the client when it is infected, or when it could not be
    /// scanned and unscanned files are refused. No body: it outgrew the download buffer and
    /// would stream unseen. True when the client has been answered.
    bool check_and_block(ClientConnection& connection, const Filebuf* body) const;
    /// The settings of a scan of the connection's response, or none when it is not scanned.
    std::optional<ClamavScan> scan_settings(const ClientConnection& connection) const;
    /// Whether scanning is on, and how long idle scanner connections are kept.
    bool scanning_enabled() const;
    int idle_timeout() const;

    static const std::vector<FieldSpec>& global_layout();
    static const std::vector<FieldSpec>& item_layout();

private:
    std::shared_ptr<const ClamAVSettings> settings_build() const;
};

/// Buffer-check processor (self: the ClamAVSection): Stop when the response is to be scanned.
Verdict clamav_buffcheck(void* self, ClientConnection* connection, Filebuf* buffer);
/// Response-check processor (self: the ClamAVSection): Stop when the response was refused.
Verdict clamav_respcheck(void* self, ClientConnection* connection, Filebuf* buffer);
/// Configure hook (self: the ClamAVSection): starts the timer that cleans the pool of idle
/// scanner connections.
Verdict clamav_configure(void* self, void* first, void* second);
/// The cleaning timer's work: every idle connection goes when the section's scanning is off,
/// else those idle for its idle time-out.
void clamav_pool_cleanup(const ClamAVSection& section);
