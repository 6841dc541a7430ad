// The cache's HTML views for the web interface: the memory figures, the disk stores and the
// objects in the table.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class CacheSection;

/// The cache page: memory figures, one row per disk store and up to object_limit objects.
/// Every value taken from the table is HTML-escaped.
std::string cache_view_html(CacheSection& cache, size_t object_limit);
/// The same tables without the page around them; with a pattern (a regular expression,
/// compared ignoring case) only the objects whose URL matches it are listed.
std::string cache_view_tables(CacheSection& cache, size_t object_limit,
                              std::string_view pattern = {});
