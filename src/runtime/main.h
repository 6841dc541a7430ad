// Process start-up: the command line, daemon mode, the process-wide settings and the main loop.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// Process-wide settings from the command line. Written only before any thread starts.
inline std::string configfile;
inline std::string sectionfile;
inline std::string logfile;
inline std::string slogfile;
inline std::string elogfile;
inline std::string cpfeed;
inline std::string pidfile;
inline std::string plogfile = "/opt/filtrella/filtrella/logs/performance/performance.log";
inline std::string moduledir = "/opt/filtrella/modules/";
inline std::string pamfile = "filtrella";
inline std::string username;
inline std::string group;
inline std::string proxyhost;
inline std::string krbSrvPrinc;
inline std::string listenip;  ///< -L address, empty for none
inline int listenport = 0;    ///< -L port
inline int daemonize = 1;
inline uint32_t loglevel = 134217727;
inline int password_cachesize = 8111;
inline int password_cachexpire = 600;
inline int authflag = 0;
inline int MAXTHREADS = 16384;
inline int64_t opt_stack = 0;
inline int64_t max_opt_stack = 1048576;
inline int THREAD_TIMEOUT = 1;
inline int CLIENT_POOL_TIMEOUT = 1;
/// Kernel socket buffer sizes; 0 leaves them to the kernel, which tunes them to the traffic.
/// A fixed size turns that tuning off (8 KiB caps a loopback stream at a few MiB/s).
inline int SND_BUF = 0;
inline int RCV_BUF = 0;
inline int BLOCKSIZE = 8192;
inline int TCP_KEEPIDLE_TIME = 900;
inline int TCP_KEEPINTVL_TIME = 75;
inline int TCP_KEEPCNT_COUNTS = 9;
inline int overload_factor = 1;
inline int64_t LOG_SIZE_LIMIT = 52428800;
inline int PROCESS_OLD_LOGS = 0;
inline uint32_t clientid = 1;

/// Difference between local time and GMT in seconds, computed once at start-up.
inline int64_t gmtoffset = 0;

/// Number of thread slots; MAXTHREADS is at most this.
inline constexpr int MAX_THREAD_SLOTS = 16384;
/// Stack size of the service threads.
inline constexpr int64_t SERVICE_STACK_SIZE = 10485760;
/// Smallest stack a worker can run on; smaller -z values are refused.
inline constexpr int64_t MIN_THREAD_STACK = 65536;

/// What the command line asks for once it has been read.
enum class CommandAction { Run, ExitOk, ExitFail };

/// Reads the options into the settings above; prints usage, -v or errors as the options demand.
CommandAction options_parse(int argc, char** argv);
/// The usage text exactly as -h prints it.
std::string usage_text(const char* program);
/// The -v line.
std::string version_line();
void show_help(char** argv);
/// Appends printf-style text (at most 1023 characters) to out.
void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// Returns 0 when the PID file was written, the pid of a live instance, or 1 on failure.
long pid_check(const std::string& path);
void pid_remove();
/// Switch to (or record) the configured group and user; exit 1 on failure.
void fix_gid();
void fix_uid();
/// Writes the category-profile feed file from the access log.
void create_feedlog();

/// The next client id: counts up from 1 and never gives 0.
uint32_t clientid_next();

/// Builds the process state; called once by mainloop.
void config();
/// Calls config and accepts connections for ever.
[[noreturn]] void mainloop();
/// The whole program: options, checks, daemon, mainloop. Returns only an exit status.
int frella_main(int argc, char** argv);
