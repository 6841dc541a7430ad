// The status pages of the web interface: connections, DNS cache, headers, pools, statistics,
// the event log, the cache, loading and saving, and the directory and category views.
#pragma once

#include <cstddef>
#include <string>

#include "web/interface.h"

void interface_page_connections(InterfacePage& page);
void interface_page_dnscache(InterfacePage& page);
void interface_page_headers(InterfacePage& page);
void interface_page_save(InterfacePage& page);
void interface_page_load(InterfacePage& page);
void interface_page_log(InterfacePage& page);
void interface_page_cache(InterfacePage& page);
void interface_page_pool(InterfacePage& page);
void interface_page_prefetch(InterfacePage& page);
void interface_page_stats(InterfacePage& page);
void interface_page_urlbl(InterfacePage& page);
void interface_page_ldap(InterfacePage& page);
void interface_page_cprofile(InterfacePage& page);

/// Longest text of an entry's groups in the DN cache export; groups past it are left out whole.
inline constexpr size_t kLdapCacheGroupsMax = 4096;
/// The body of "/ldapcache": one line per DN-cache entry, "login TAB dn" or "login TAB dn TAB
/// groups" (its profiles joined by ","), every value escaped.
std::string ldap_cache_export();

/// Runs what the composition root installed to follow a load (web_set_after_load).
void interface_after_load();
