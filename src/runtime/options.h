// The command-line options: one record, filled once at start-up and read-only after that.
#pragma once

#include <cstdint>
#include <string>

/// Number of thread slots; `maxthreads` is at most this.
inline constexpr int kMaxThreadSlots = 16384;
/// Stack size of the service threads.
inline constexpr int64_t kServiceStackSize = 10485760;
/// Smallest stack a worker can run on; smaller -z values are refused.
inline constexpr int64_t kMinThreadStack = 65536;
/// Event-log mask when -d is not given: every bit below the debug bit.
inline constexpr uint32_t kLogLevelDefault = 134217727;

/// Everything the command line sets. The option table (app/options.cpp) fills it before any
/// thread starts; from then on it is only read, so readers take no lock. The defaults here are
/// the ones the usage text shows.
struct Options {
    std::string configfile;   ///< -c
    std::string sectionfile;  ///< -s
    std::string logfile;      ///< -l, the event log
    std::string slogfile;     ///< -a, the access log
    std::string elogfile;     ///< -e, the extended access log
    std::string cpfeed;       ///< the category-profile feed file, beside the access log
    std::string pidfile;      ///< -p
    std::string plogfile = "/opt/filtrella/filtrella/logs/performance/performance.log";  ///< -r
    std::string moduledir = "/opt/filtrella/modules/";  ///< -m, always ends with "/"
    std::string pamfile = "filtrella";                  ///< -x, the PAM service
    std::string username;                               ///< -u; the current user once started
    std::string group;                                  ///< -g; the current group once started
    std::string proxyhost;                              ///< -H
    std::string krb_srv_princ;                          ///< -K
    std::string listenip;                               ///< -L address, empty for none
    int listenport = 0;                                 ///< -L port
    bool daemonize = true;                              ///< false with -f
    bool check_config = false;                          ///< -n: check the configuration, exit
    uint32_t loglevel = kLogLevelDefault;               ///< -d
    int password_cachesize = 8111;                      ///< -P size
    int password_cachexpire = 600;                      ///< -P age, seconds
    bool authflag = false;                              ///< -P 0:0: the password cache is off
    int maxthreads = kMaxThreadSlots;                   ///< -t
    int64_t opt_stack = 0;                              ///< -z, 0 for the system default
    int64_t max_opt_stack = 1048576;                    ///< stack of a worker thread
    int thread_timeout = 1;                             ///< -T, seconds an idle worker waits
    int client_pool_timeout = 1;                        ///< -C, seconds
    /// -b: kernel socket buffer sizes; 0 leaves them to the kernel, which tunes them to the
    /// traffic. A fixed size turns that tuning off (8 KiB caps a loopback stream at a few MiB/s).
    int snd_buf = 0;
    int rcv_buf = 0;
    /// Largest piece read or written at once; -b raises it to the larger buffer size. The
    /// network layer may raise its own copy further to what the kernel grants (net_blocksize).
    int blocksize = 8192;
    int tcp_keepidle_time = 900;  ///< -k
    int tcp_keepintvl_time = 75;
    int tcp_keepcnt_counts = 9;
    int overload_factor = 1;            ///< -o
    int64_t log_size_limit = 52428800;  ///< -J, bytes; 0 or less: no limit
    int process_old_logs = 0;           ///< -j: 0 delete, 1 gzip, 2 keep rotated logs
};

namespace options_detail {
inline Options record;
}  // namespace options_detail

/// The process's options, read-only. Inline: every log line and socket reads it.
inline const Options& options() {
    return options_detail::record;
}
/// The same record for writing: only the option parser before threads start, and tests.
inline Options& options_edit() {
    return options_detail::record;
}
