// The metrics page: the statistics and the performance counters in the Prometheus text
// exposition format (version 0.0.4), for monitoring systems to scrape.
#pragma once

#include <string>

/// The media type the page is served with.
inline constexpr const char* METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

/// Every metric with its HELP and TYPE lines.
std::string metrics_text();
