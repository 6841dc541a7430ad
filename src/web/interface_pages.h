// The status pages of the web interface: connections, DNS cache, headers, pools, statistics,
// the event log, the cache, loading and saving, and the directory and category views.
#pragma once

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

/// Runs what the composition root installed to follow a load (web_set_after_load).
void interface_after_load();
