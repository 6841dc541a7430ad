// The metrics page.
//
// Names follow the exposition format's conventions: snake_case with the unit as a suffix, and
// `_total` on counters. The per-name groups (hosts, users, ...) are left out: their names are
// chosen by clients, and as labels they would make series without bound.
#include "stats/metrics.h"

#include <sys/resource.h>

#include <cinttypes>
#include <cstdio>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "stats/performance_log.h"
#include "stats/stats.h"
#include "stats/system_figures.h"

namespace {

// One exposition line of a family. The labels text goes verbatim between braces, so it must
// already be quoted. Every caller here passes a fixed literal.
struct Sample {
    const char* labels;  ///< "" or `name="value"` pairs without braces
    double value;
};

// Appends the HELP line, the TYPE line, then one "name{labels} value" line per sample. The name
// and help are written without escaping, which is fine only because every help text passed here
// has no backslash or line feed.
void family(std::string& out, const char* name, const char* type, const char* help,
            std::initializer_list<Sample> samples) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
    char value[64];
    for (const Sample& s : samples) {
        out += name;
        // An empty labels string gives a bare "name value" line, with no empty braces.
        if (*s.labels) {
            out += '{';
            out += s.labels;
            out += '}';
        }
        // "%.17g" keeps enough digits for the double to read back unchanged: 1234 prints " 1234",
        // 0.5 prints " 0.5". The 64-byte buffer holds any such output.
        snprintf(value, sizeof value, " %.17g\n", s.value);
        out += value;
    }
}

// Finds the stored count of one row of a global statistics group. A missing group or row yields 0,
// so the sample is still printed. Each call takes a full rows() snapshot of the group, formatting
// every row's shown value.
double count(std::string_view group, std::string_view name) {
    StatGroup* g = globalstats().group(group);
    if (!g) return 0;
    for (const StatRow& row : g->rows())
        if (row.name == name) return static_cast<double>(row.count);
    return 0;
}

// Counts above 2^53 are rounded in the conversion to double.
double d(uint64_t v) {
    return static_cast<double>(v);
}

// A counter family with result="hit" and result="miss" samples. They are taken from the "hit" and
// "miss" rows that globalstats_init gives each Shares group named here.
void shares(std::string& out, const char* name, const char* help, std::string_view group) {
    family(out, name, "counter", help,
           {{"result=\"hit\"", count(group, "hit")}, {"result=\"miss\"", count(group, "miss")}});
}

}  // namespace

// Builds the whole page on each call. Families are read one after another with no common lock, so
// samples from different families may come from slightly different moments.
std::string metrics_text() {
    std::string out;
    PerformanceLog& p = performance_log();
    family(out, "filtrella_requests_total", "counter", "Requests received, by protocol.",
           {{"protocol=\"http\"", count("requests", "HTTP requests")},
            {"protocol=\"ftp\"", count("requests", "FTP requests")},
            {"protocol=\"connect\"", count("requests", "CONNECT requests")}});
    family(out, "filtrella_transactions_completed_total", "counter",
           "Requests whose handling finished.", {{"", d(p.requests_completed.get())}});
    family(out, "filtrella_client_connections_handled_total", "counter",
           "Client connections handed to a worker.", {{"", d(p.connections_handled.get())}});
    family(out, "filtrella_client_connections_closed_total", "counter",
           "Client connections closed.", {{"", d(p.connections_closed.get())}});
    // This value is stored with set() rather than add(), so it is a current level and is typed as
    // a gauge.
    family(out, "filtrella_client_pool_connections", "gauge",
           "Idle keep-alive client connections parked in the client pool.",
           {{"", d(p.clients_in_pool.get())}});
    family(out, "filtrella_threading_errors_total", "counter",
           "Connections that could not be handed to a thread.", {{"", d(p.threading_error.get())}});
    family(out, "filtrella_outbound_connections_total", "counter",
           "Connections to servers, by result.",
           {{"result=\"success\"", count("network", "successful connections")},
            {"result=\"failure\"", count("network", "failed connections")}});
    family(out, "filtrella_dns_failures_total", "counter", "Host names that did not resolve.",
           {{"", count("network", "DNS failures")}});
    family(out, "filtrella_network_bytes_total", "counter",
           "Bytes received and sent on every socket.",
           {{"direction=\"in\"", count("network", "bytes in")},
            {"direction=\"out\"", count("network", "bytes out")}});
    shares(out, "filtrella_dns_cache_lookups_total", "DNS cache look-ups, by result.", "DNS cache");
    shares(out, "filtrella_cache_lookups_total", "Object cache look-ups, by result.", "cache");
    shares(out, "filtrella_cache_refreshes_total", "Revalidations of stale objects, by result.",
           "cache refresh");
    shares(out, "filtrella_server_pool_lookups_total",
           "Server connections asked of the pool, by result.", "connection pool");
    family(out, "filtrella_server_pool_connections", "gauge", "Idle server connections kept.",
           {{"", d(p.connection_pool_size.get())}});
    family(out, "filtrella_cache_objects_mapped_total", "counter",
           "Cache objects mapped into memory, and unmapped.",
           {{"event=\"created\"", d(p.cache_mmaps_created.get())},
            {"event=\"removed\"", d(p.cache_mmaps_deleted.get())}});
    // Until thread_counts is installed, every thread gauge reads 0. The prefetch count is not
    // exported here.
    const ThreadCounts threads = p.thread_counts ? p.thread_counts() : ThreadCounts{};
    family(out, "filtrella_threads", "gauge", "Worker thread slots, by state.",
           {{"state=\"free\"", d(static_cast<uint64_t>(threads.unused))},
            {"state=\"busy\"", d(static_cast<uint64_t>(threads.client))},
            {"state=\"idle\"", d(static_cast<uint64_t>(threads.waiting))},
            {"state=\"starting\"", d(static_cast<uint64_t>(threads.special))}});
    const ProcessMemory memory = process_memory();
    family(out, "filtrella_resident_memory_bytes", "gauge", "Resident memory of the process.",
           {{"", d(memory.resident)}});
    family(out, "filtrella_virtual_memory_bytes", "gauge", "Virtual memory of the process.",
           {{"", d(memory.size)}});
    // Zero-initialised, so if getrusage fails both CPU samples read 0 rather than garbage.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Seconds plus microseconds as a fraction: tv_sec 3 and tv_usec 250000 give 3.25.
    auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    family(out, "filtrella_cpu_seconds_total", "counter", "CPU time of the process, by mode.",
           {{"mode=\"user\"", secs(usage.ru_utime)}, {"mode=\"system\"", secs(usage.ru_stime)}});
    return out;
}
