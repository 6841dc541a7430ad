// DNS blacklist: refuses requests whose host's domain a DNS-based blacklist zone lists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/section.h"
#include "http/stages.h"
#include "runtime/recent_failures.h"

struct ClientConnection;
class Filebuf;

/// The names asked of the zone for host: the host and each parent domain down to two labels
/// ("www.foo.co.uk" gives www.foo.co.uk, foo.co.uk and co.uk, each followed by the zone), so
/// a listed registrable domain is found whatever its public suffix. A host of one label is
/// asked whole. Names longer than a DNS name can be are left out.
std::vector<std::string> dnsbl_query_names(std::string_view host, std::string_view zone);

/// The dnsbl section's settings (globals only), one immutable snapshot.
struct DnsblSettings {
    int32_t enabled = 0;
    std::string block_template;  ///< empty: the built-in page
    std::string zone;
    IpRangeList addresses;  ///< answers that mean "listed"
};

/// The section "dnsbl"; it has no entries.
class DnsblSection : public SettingsSection<DnsblSettings> {
public:
    DnsblSection();
    /// From a given schema document (tests).
    explicit DnsblSection(const tinyxml2::XMLDocument& schema);

    void update() override;

    /// The whole check: takes the request's settings, then asks the zone. Answers a refused
    /// request; true when it was refused.
    bool check_and_block(ClientConnection& connection);

    static const std::vector<FieldSpec>& global_layout();

private:
    std::shared_ptr<const DnsblSettings> settings_build() const;

    RecentFailures misses_;  ///< names the zone did not list (running state)
};

/// The request-check processor (self: the DnsblSection): Stop when the request was refused (and
/// answered).
Verdict dnsbl_reqcheck(void* self, ClientConnection* connection, Filebuf* buffer);
