// General and FTP settings: the proxy's own host name, pool settings, per-profile connection
// behaviour (time-outs, buffer limits, compression, Via, X-Forwarded-For, CONNECT ports), and the
// FTP gateway's settings.
#include "config/general.h"

#include <strings.h>

#include <algorithm>

#include "net/socket.h"

#include "config/general_texts.h"
#include "logging/log.h"
#include "runtime/assert.h"
#include "runtime/options.h"

namespace {

using T = FieldType;

// Each spec's number is its position in globals, and settings_build reads the fields by those
// positions (globals[0] to globals[6]), so a renumbered spec must be matched there.
const std::vector<FieldSpec> kGeneralGlobals{
    {0, "hostname", T::STRING},
    {1, "reserved", T::STRING},
    {2, "linelength", T::INT},
    {3, "poolsize", T::INT},
    {4, "pooltimeout", T::INT},
    {5, "tls_verify", T::BOOL},
    {6, "trusted_proxies", T::IP_RANGE_LIST},
};

// The numbers are the f[i] positions read by general_from_item; adding a field means adding it in
// both places.
const std::vector<FieldSpec> kGeneralItems{
    {0, "enabled", T::BOOL},
    {1, "comment", T::STRING},
    {2, "ldap_profiles", T::STRING_LIST},
    {3, "profiles", T::STRING_LIST},
    {4, "ctimeout", T::INT},
    {5, "timeout", T::INT},
    {6, "keeptimeout", T::INT},
    {7, "maxdbuffer", T::FILE_SIZE},
    {8, "maxubuffer", T::FILE_SIZE},
    {9, "bufferwait", T::INT},
    {10, "cportrange", T::PORT_RANGE_LIST},
    {11, "encodemime", T::STRING},
    {12, "compressout", T::BOOL},
    {13, "compressin", T::BOOL},
    {14, "xforwardedfor", T::BOOL},
    {15, "via", T::BOOL},
    {16, "tunnel_timeout", T::INT},
    {17, "response_timeout", T::INT},
    {18, "response_rate", T::INT},
};

// Positions match the globals[i] read in FtpSection::settings_build.
const std::vector<FieldSpec> kFtpGlobals{
    {0, "passive", T::BOOL},
    {1, "timeout", T::INT},
    {2, "ftpuser", T::STRING},
    {3, "ftppassword", T::STRING},
    {4, "sortorder", T::STRING_SELECT_ONE},
    {5, "sortfield", T::STRING_SELECT_ONE},
    {6, "ftpuserhosts", T::STRING_LIST},
    {7, "rawcommands", T::BOOL},
};

// Used when no entry matches a connection: 60 seconds for the connect, read and keep-alive
// time-outs, and 300 for tunnels.
constexpr int kDefaultTimeout = 60;
constexpr int kDefaultTunnelTimeout = 300;

// Builds one entry from a configured item. enabled tests for any non-zero value, but the four
// switches below test for exactly 1, so a stored 2 enables the entry while leaving compressout
// off.
General general_from_item(const Item& item) {
    const FieldVector& f = item.fields;
    General g;
    g.enabled = f[0].value != 0;
    g.comment = f[1].text;
    g.ldap_profiles = f[2].strings;
    g.profiles = f[3].strings;
    g.ctimeout = f[4].value;
    g.timeout = f[5].value;
    g.keeptimeout = f[6].value;
    g.maxdbuffer = f[7].uvalue;
    g.maxubuffer = f[8].uvalue;
    g.bufferwait = f[9].value;
    g.cportrange = f[10].port_ranges;
    g.encodemime = f[11].text;
    // An expression that does not compile is logged by reg_compile; without it no type is
    // compressible, which never widens the entry.
    if (!g.encodemime.empty()) g.encodemime_re = reg_compile(g.encodemime, 1);
    g.compressout = f[12].value == 1;
    g.compressin = f[13].value == 1;
    g.xforwardedfor = f[14].value == 1;
    g.via = f[15].value == 1;
    g.tunnel_timeout = f[16].value;
    g.response_timeout = f[17].value;
    // Negative rates are clamped, so -5 becomes 0.
    g.response_rate = std::max(f[18].value, 0);
    return g;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// GeneralSection

const General* GeneralSettings::find(const ProfileContext& connection) const {
    // The first enabled entry whose profile lists both match wins, so the order of entries
    // decides. The returned pointer points into this object's entries, and the getters use it
    // while their view is still in scope.
    for (const auto& g : entries)
        if (g.enabled && profile_find(connection.ldap_profiles, g.ldap_profiles) &&
            profile_find(connection.profiles, g.profiles))
            return &g;
    return nullptr;
}

// Both constructors publish a first build, so settings() has a snapshot before any update.
GeneralSection::GeneralSection() : SettingsSection("general", 0) {
    publish(settings_build());
}

GeneralSection::GeneralSection(const tinyxml2::XMLDocument& schema)
    : SettingsSection(schema, "general", 0) {
    publish(settings_build());
}

const std::vector<FieldSpec>& GeneralSection::global_layout() {
    return kGeneralGlobals;
}
const std::vector<FieldSpec>& GeneralSection::item_layout() {
    return kGeneralItems;
}

// The asserts guarantee the fixed global positions exist. subsections[0] holds the entries; with
// no subsection, entries stays empty and every per-connection getter falls back to its default.
std::shared_ptr<const GeneralSettings> GeneralSection::settings_build() const {
    FRELLA_ASSERT(globals.size() >= kGeneralGlobals.size());
    auto s = std::make_shared<GeneralSettings>();
    s->hostname = globals[0].text;
    s->linelength = globals[2].value;
    s->poolsize = globals[3].value;
    s->pooltimeout = globals[4].value;
    s->tls_verify = globals[5].value != 0;
    s->trusted_proxies = globals[6].ip_ranges;
    if (!subsections.empty()) {
        FRELLA_ASSERT(subsections[0].fields.size() >= kGeneralItems.size());
        for (const auto& item : subsections[0].items) s->entries.push_back(general_from_item(item));
    }
    return s;
}

// The global switch is set from the new build before that build is published.
void GeneralSection::update() {
    std::shared_ptr<const GeneralSettings> next = settings_build();
    // Sockets read the verification switch without looking at any section.
    tls_verify = next->tls_verify;
    publish(std::move(next));
}

// Returns a copy that outlives the settings snapshot; the optional stays empty unless entry_use
// calls the lambda.
std::optional<General> GeneralSection::entry_get(const ProfileContext& connection) const {
    std::optional<General> copy;
    entry_use(connection, [&copy](const General& g) { copy = g; });
    return copy;
}

// Stores the chosen time-out on the connection as well as returning it; the two getters below do
// the same.
int GeneralSection::ctimeout_get(ProfileContext& connection) const {
    SettingsView<GeneralSettings> current = settings(connection.config);
    const General* g = current->find(connection);
    connection.ctimeout = g ? g->ctimeout : kDefaultTimeout;
    return connection.ctimeout;
}

int GeneralSection::timeout_get(ProfileContext& connection) const {
    SettingsView<GeneralSettings> current = settings(connection.config);
    const General* g = current->find(connection);
    connection.timeout = g ? g->timeout : kDefaultTimeout;
    return connection.timeout;
}

int GeneralSection::keeptimeout_get(ProfileContext& connection) const {
    SettingsView<GeneralSettings> current = settings(connection.config);
    const General* g = current->find(connection);
    connection.keeptimeout = g ? g->keeptimeout : kDefaultTimeout;
    return connection.keeptimeout;
}

// One lookup fills all three time-outs; the return value is the connect time-out.
int GeneralSection::set_general_properties(ProfileContext& connection) const {
    SettingsView<GeneralSettings> current = settings(connection.config);
    const General* g = current->find(connection);
    connection.ctimeout = g ? g->ctimeout : kDefaultTimeout;
    connection.timeout = g ? g->timeout : kDefaultTimeout;
    connection.keeptimeout = g ? g->keeptimeout : kDefaultTimeout;
    return connection.ctimeout;
}

// Zero when no entry matches; the same holds for maxubuffer and bufferwait below.
uint32_t GeneralSection::maxdbuffer_get(const ProfileContext& connection) const {
    SettingsView<GeneralSettings> current = settings(connection.config);
    const General* g = current->find(connection);
    return g ? g->maxdbuffer : 0;
}

uint32_t GeneralSection::maxubuffer_get(const ProfileContext& connection) const {
    SettingsView<GeneralSettings> current = settings(connection.config);
    const General* g = current->find(connection);
    return g ? g->maxubuffer : 0;
}

int GeneralSection::bufferwait_get(const ProfileContext& connection) const {
    SettingsView<GeneralSettings> current = settings(connection.config);
    const General* g = current->find(connection);
    return g ? g->bufferwait : 0;
}

// False when no entry matches.
bool GeneralSection::compressout_get(const ProfileContext& connection) const {
    SettingsView<GeneralSettings> current = settings(connection.config);
    const General* g = current->find(connection);
    return g && g->compressout;
}

bool GeneralSection::compressin_get(const ProfileContext& connection) const {
    SettingsView<GeneralSettings> current = settings(connection.config);
    const General* g = current->find(connection);
    return g && g->compressin;
}

// Gives the switch as 0 or 1; via_get does the same.
int GeneralSection::xforwardedfor_get(const ProfileContext& connection) const {
    SettingsView<GeneralSettings> current = settings(connection.config);
    const General* g = current->find(connection);
    return g && g->xforwardedfor ? 1 : 0;
}

int GeneralSection::via_get(const ProfileContext& connection) const {
    SettingsView<GeneralSettings> current = settings(connection.config);
    const General* g = current->find(connection);
    return g && g->via ? 1 : 0;
}

// Without an entry the tunnel default is 300, not the 60 used by the other time-outs.
int GeneralSection::tunnel_timeout_get(const ProfileContext& connection) const {
    SettingsView<GeneralSettings> current = settings(connection.config);
    const General* g = current->find(connection);
    return g ? g->tunnel_timeout : kDefaultTunnelTimeout;
}

bool GeneralSection::cportrange_check(const ProfileContext& connection, int64_t port) const {
    SettingsView<GeneralSettings> current = settings(connection.config);
    const General* g = current->find(connection);
    // A check that cannot be made does not pass: without an entry no port is allowed.
    return g != nullptr && g->cportrange.has(port);
}

// False when no entry matches, when no expression is set, or when reg_compile gave none.
bool GeneralSection::encodemime_check(const ProfileContext& connection,
                                      std::string_view mime_type) const {
    SettingsView<GeneralSettings> current = settings(connection.config);
    const General* g = current->find(connection);
    return g && g->encodemime_re && g->encodemime_re->search(mime_type);
}

// The global values ignore profiles and read the current settings without a pinned configuration.
int GeneralSection::linelength_get() const {
    return settings()->linelength;
}
int GeneralSection::poolsize_get() const {
    return settings()->poolsize;
}
int GeneralSection::pooltimeout_get() const {
    return settings()->pooltimeout;
}
bool GeneralSection::tls_verify_get() const {
    return settings()->tls_verify;
}

// Reads from the configuration set the caller pinned, passed to settings().
std::string GeneralSection::hostname_get(const ConfigSet* pinned) const {
    return settings(pinned)->hostname;
}

bool GeneralSection::trusted_proxy_check(std::string_view peer, const ConfigSet* pinned) const {
    return settings(pinned)->trusted_proxies.contains(peer);
}

namespace {

// Null until proxy_hostname_set_section is called; the section it points to has to stay alive for
// as long as proxy_hostname may be called.
const GeneralSection* hostname_source = nullptr;

}  // namespace

void proxy_hostname_set_section(const GeneralSection* section) {
    hostname_source = section;
}

std::string proxy_hostname() {
    return proxy_hostname(nullptr);
}

// A non-empty proxyhost option overrides the section. The result is empty when neither the option
// nor a section supplies a name.
std::string proxy_hostname(const ConfigSet* pinned) {
    if (!options().proxyhost.empty()) return options().proxyhost;
    return hostname_source ? hostname_source->hostname_get(pinned) : std::string();
}

// ---------------------------------------------------------------------------------------------
// FtpSection

FtpSection::FtpSection() : SettingsSection("ftp", 0) {
    publish(settings_build());
}

FtpSection::FtpSection(const tinyxml2::XMLDocument& schema) : SettingsSection(schema, "ftp", 0) {
    publish(settings_build());
}

const std::vector<FieldSpec>& FtpSection::global_layout() {
    return kFtpGlobals;
}

// passive and rawcommands are kept as the stored ints, not reduced to bools.
std::shared_ptr<const FtpSettings> FtpSection::settings_build() const {
    FRELLA_ASSERT(globals.size() >= kFtpGlobals.size());
    auto s = std::make_shared<FtpSettings>();
    s->passive = globals[0].value;
    s->timeout = globals[1].value;
    s->ftpuser = globals[2].text;
    s->ftppassword = globals[3].text;
    s->sortorder = globals[4].value;
    s->sortfield = globals[5].value;
    s->ftpuserhosts = globals[6].strings;
    s->rawcommands = globals[7].value;
    return s;
}

void FtpSection::update() {
    publish(settings_build());
}

int FtpSection::passive_get() const {
    return settings()->passive;
}
int FtpSection::timeout_get() const {
    return settings()->timeout;
}
int FtpSection::sortorder_get() const {
    return settings()->sortorder;
}
int FtpSection::sortfield_get() const {
    return settings()->sortfield;
}

std::string FtpSection::ftpuser_get() const {
    return settings()->ftpuser;
}

std::string FtpSection::ftppassword_get() const {
    return settings()->ftppassword;
}

// The comparison ignores case, so "Example.COM" matches "example.com". The std::string copy
// supplies the terminating NUL that a string_view need not have. An empty list allows no host.
bool FtpSettings::ftpuser_allowed(std::string_view host) const {
    for (const std::string& listed : ftpuserhosts)
        if (strcasecmp(listed.c_str(), std::string(host).c_str()) == 0) return true;
    return false;
}

bool FtpSection::ftpuser_allowed(std::string_view host) const {
    return settings()->ftpuser_allowed(host);
}

int FtpSection::rawcommands_get() const {
    return settings()->rawcommands;
}
