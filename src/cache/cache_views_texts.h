// Texts of the cache's HTML views.
#pragma once

namespace cache_views_texts {
inline constexpr const char* kPageHead =
    "<html><head><title>Cache</title></head><body><h1>Cache</h1>\n";
inline constexpr const char* kMemoryStart =
    "<table border=\"1\"><tr><th>Objects</th><th>Mapped</th><th>Mapped bytes</th>"
    "<th>Memory cache size</th><th>Used</th><th>Warning</th></tr>\n";
// The row closes the memory table itself, so no kTableEnd follows it; the six conversions are
// filled in the header's column order.
inline constexpr const char* kMemoryRow =
    "<tr><td>%lld</td><td>%lld</td><td>%llu</td><td>%llu</td><td>%u%%</td><td>%d</td></tr>"
    "</table>\n";
inline constexpr const char* kStoresStart =
    "<h2>Disk stores</h2><table border=\"1\"><tr><th>Path</th><th>Objects</th><th>Bytes</th>"
    "<th>Size</th><th>Used</th><th>Full</th></tr>\n";
// Starts at the second cell; the caller writes the opening row tag and the path cell before it.
inline constexpr const char* kStoreRow =
    "<td>%lld</td><td>%llu</td><td>%llu</td><td>%u%%</td><td>%s</td></tr>\n";
inline constexpr const char* kObjectsStart =
    "<h2>Objects</h2><table border=\"1\"><tr><th>URL</th><th>Flags</th><th>Size</th>"
    "<th>Stored</th><th>Last access</th><th>Expires</th><th>Holders</th><th>Store</th></tr>\n";
// Closes both the store table and the object table.
inline constexpr const char* kTableEnd = "</table>\n";
inline constexpr const char* kPageEnd = "</body></html>\n";
}  // namespace cache_views_texts
