// Process start-up: the command line, daemon mode, the process-wide settings and the main loop.
#include "runtime/main.h"

#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <openssl/ssl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "auth/password_cache.h"
#include "config/general.h"
#include "config/network.h"
#include "config/xml.h"
#include "http/protocol.h"
#include "http/stages.h"
#include "logging/access_log.h"
#include "logging/log.h"
#include "net/clientpool.h"
#include "net/network.h"
#include "runtime/compat.h"
#include "runtime/main_texts.h"
#include "runtime/mem.h"
#include "runtime/timers.h"
#include "version.h"

namespace {

/// The name the program was invoked by, for the usage text.
std::string program_name = "filtrella";

/// Setting texts are bounded as the option table says; longer arguments are cut.
std::string bounded(const char* text, size_t size = 256) {
    // size counts a terminator slot, so at most size - 1 characters stay: 255 for the default 256.
    // A null text gives "".
    std::string s(text ? text : "");
    if (s.size() > size - 1) s.resize(size - 1);
    return s;
}

/// Parses a whole decimal number; false for anything else or an out-of-range value.
bool parse_number(const char* text, long long& out) {
    // A null or empty text is refused before strtoll, which would otherwise report 0 with no
    // error.
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    // strtoll skips leading blanks and takes a sign, so " 7" and "-3" parse; the checks below
    // refuse trailing characters ("12x") and values that overflow long long (errno set).
    long long v = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

/// Refuses a bad option value with a clear message; the caller exits with status 1.
CommandAction refuse(int option, const char* value, const char* why) {
    // Writes the option letter, the value and the reason to standard error; ExitFail makes
    // frella_main return 1.
    fprintf(stderr, main_texts::kBadValue, option, value ? value : "", why);
    return CommandAction::ExitFail;
}

/// Splits "a:b:c" at ":" keeping empty pieces, so that a missing part leaves its setting alone.
std::vector<std::string> split_colon(const std::string& text) {
    // "a::c" gives {"a", "", "c"}, "" gives {""}; when no colon is left, colon - start with npos
    // makes substr run to the end.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return parts;
}

// A value without a colon prints the usage and fails; atoll turns non-digits into 0, so "x:y"
// reads as 0:0.
CommandAction parse_password_cache(const char* arg) {
    const char* colon = strchr(arg, ':');
    if (!colon) {
        fputs(usage_text(program_name.c_str()).c_str(), stderr);
        return CommandAction::ExitFail;
    }
    long long size = atoll(std::string(arg, colon).c_str());
    long long age = atoll(colon + 1);
    // 0:0 sets authflag to 1 and leaves the cache size and age as they were.
    if (size == 0 && age == 0) {
        authflag = 1;
        return CommandAction::Run;
    }
    // A table of zero buckets cannot hold anything, and negative figures mean nothing.
    if (size <= 0 || age < 0 || size > INT_MAX || age > INT_MAX)
        return refuse('P', arg, "the cache needs a size above 0 and an age of 0 or more");
    password_cachesize = static_cast<int>(size);
    password_cachexpire = static_cast<int>(age);
    authflag = 0;
    return CommandAction::Run;
}

// The first piece sets SND_BUF and the second RCV_BUF, each 1 byte to 64 MiB; further pieces are
// ignored. A bad second piece comes after the first was applied, but the process exits then.
CommandAction parse_buffers(const char* arg) {
    auto parts = split_colon(arg);
    long long v;
    for (size_t i = 0; i < parts.size() && i < 2; ++i) {
        if (parts[i].empty()) continue;
        if (!parse_number(parts[i].c_str(), v) || v <= 0 || v > (64 << 20))
            return refuse('b', arg, "buffer sizes are positive byte counts");
        (i == 0 ? SND_BUF : RCV_BUF) = static_cast<int>(v);
    }
    // BLOCKSIZE grows only when a buffer exceeds 8192; e.g. "16384:" with RCV_BUF at most 16384
    // sets BLOCKSIZE to 16384, while smaller buffers leave it as it was.
    if (SND_BUF > 8192 || RCV_BUF > 8192) BLOCKSIZE = std::max(SND_BUF, RCV_BUF);
    return CommandAction::Run;
}

// Pieces map in order to idle time, interval and count; an empty piece, as in "::5", keeps that
// setting.
CommandAction parse_keepalive(const char* arg) {
    auto parts = split_colon(arg);
    int* targets[] = {&TCP_KEEPIDLE_TIME, &TCP_KEEPINTVL_TIME, &TCP_KEEPCNT_COUNTS};
    long long v;
    for (size_t i = 0; i < parts.size() && i < 3; ++i) {
        if (parts[i].empty()) continue;
        if (!parse_number(parts[i].c_str(), v) || v <= 0 || v > INT_MAX)
            return refuse('k', arg, "keep-alive values are positive numbers");
        *targets[i] = static_cast<int>(v);
    }
    return CommandAction::Run;
}

// The argument is an exponent from 0 to 30: 20 gives 1048576 bytes; results below MIN_THREAD_STACK
// are refused. Both the base and the maximum stack are set to the result.
CommandAction parse_stack(const char* arg) {
    long long n;
    if (!parse_number(arg, n) || n < 0 || n > 30)
        return refuse('z', arg, "the stack size is 2 to the power of a number up to 30");
    int64_t size = int64_t{1} << n;
    if (size < MIN_THREAD_STACK)
        return refuse('z', arg, "a thread needs a stack of at least 2^16 bytes");
    opt_stack = size;
    max_opt_stack = size;
    return CommandAction::Run;
}

/// Applies a numeric option that only needs to be a non-negative int.
CommandAction set_int(int option, const char* arg, int& target, bool allow_zero = true) {
    long long v;
    if (!parse_number(arg, v) || v < (allow_zero ? 0 : 1) || v > INT_MAX)
        return refuse(option, arg, "a whole number is needed");
    target = static_cast<int>(v);
    return CommandAction::Run;
}

// Applies one getopt result; anything other than Run stops the scan in options_parse.
CommandAction apply_option(int option, const char* arg) {
    long long v;
    switch (option) {
        case 'c':
            configfile = bounded(arg);
            break;
        case 's':
            sectionfile = bounded(arg);
            break;
        case 'l':
            logfile = bounded(arg);
            // The feed path comes from slogfile as it stands now, so an -a given after -l does not
            // change cpfeed.
            cpfeed = bounded((slogfile + ".cpfeed").c_str());
            break;
        case 'a':
            slogfile = bounded(arg);
            break;
        case 'e':
            elogfile = bounded(arg);
            break;
        case 'H':
            proxyhost = bounded(arg);
            break;
        case 'm':
            moduledir = bounded(arg);
            // A trailing slash is ensured so file names can be appended directly; an empty
            // argument becomes "/".
            if (moduledir.empty() || moduledir.back() != '/') moduledir += '/';
            break;
        case 'p':
            pidfile = bounded(arg);
            break;
        case 'u':
            username = bounded(arg);
            break;
        case 'g':
            group = bounded(arg);
            break;
        case 'x':
            pamfile = bounded(arg);
            break;
        case 'r':
            // This path is bounded at 512, so up to 511 characters are kept.
            plogfile = bounded(arg, 512);
            break;
        case 'K':
            krbSrvPrinc = bounded(arg);
            break;
        case 'P':
            return parse_password_cache(arg);
        case 't':
            // A count above MAX_THREAD_SLOTS is accepted but leaves MAXTHREADS unchanged.
            if (!parse_number(arg, v) || v < 1) return refuse('t', arg, "at least one thread");
            if (v <= MAX_THREAD_SLOTS) MAXTHREADS = static_cast<int>(v);
            break;
        case 'z':
            return parse_stack(arg);
        case 'T':
            return set_int('T', arg, THREAD_TIMEOUT);
        case 'C':
            return set_int('C', arg, CLIENT_POOL_TIMEOUT);
        case 'b':
            return parse_buffers(arg);
        case 'k':
            return parse_keepalive(arg);
        case 'o':
            return set_int('o', arg, overload_factor, false);
        case 'J':
            // Any whole number is taken here, including 0 and negative values.
            if (!parse_number(arg, v)) return refuse('J', arg, "a byte count is needed");
            LOG_SIZE_LIMIT = v;
            break;
        case 'j':
            // 0 deletes, 1 gzips and 2 leaves old logs, as the usage text lists.
            if (!parse_number(arg, v) || v < 0 || v > 2) return refuse('j', arg, "0, 1 or 2");
            PROCESS_OLD_LOGS = static_cast<int>(v);
            break;
        case 'd':
            // Accepts the whole unsigned 32-bit range, each bit one log level.
            if (!parse_number(arg, v) || v < 0 || v > UINT32_MAX)
                return refuse('d', arg, "a bit mask of log levels");
            loglevel = static_cast<uint32_t>(v);
            break;
        case 'f':
            daemonize = 0;
            break;
        // Normally not reached, since options_parse answers -h before calling this.
        case 'h':
            fputs(usage_text(program_name.c_str()).c_str(), stderr);
            return CommandAction::ExitOk;
        case 'v':
            fputs(version_line().c_str(), stdout);
            return CommandAction::ExitOk;
        // The port follows the last colon, so an address holding colons keeps them: "[::1]:8080"
        // gives "[::1]" and port 8080. Ports must be 1 to 65535.
        case 'L': {
            std::string value = bounded(arg);
            size_t colon = value.rfind(':');
            if (colon == std::string::npos || !parse_number(value.c_str() + colon + 1, v) ||
                v < 1 || v > 65535)
                return refuse('L', arg, "address:port");
            listenip = value.substr(0, colon);
            listenport = static_cast<int>(v);
            break;
        }
        default:
            // Unknown letters and options missing their argument come back from getopt as '?'
            // (opterr is 0) and end up here.
            break;  // -M, -S, -E, -I and unknown letters are skipped
    }
    return CommandAction::Run;
}

/// Makes a path absolute, so that the daemon's chdir("/") does not change what it names.
void make_absolute(std::string& path) {
    // "logs/a.log" started from /opt becomes "/opt/logs/a.log"; when getcwd fails, the path stays
    // relative.
    if (path.empty() || path[0] == '/') return;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return;
    path = std::string(cwd) + "/" + path;
}

// Must run before become_daemon's chdir("/"); only the daemon path calls it, since the foreground
// path keeps the working directory.
void absolutize_paths() {
    for (std::string* p :
         {&configfile, &sectionfile, &logfile, &slogfile, &elogfile, &cpfeed, &pidfile, &plogfile})
        make_absolute(*p);
}

/// Reopens 0, 1 and 2 on /dev/null, so that nothing opened later lands on them.
void reopen_std_descriptors() {
    // When descriptor 0 was closed, open returns 0 itself; it then stays as 0 and is copied onto 1
    // and 2.
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    for (int target = 0; target <= 2; ++target)
        if (fd != target) dup2(fd, target);
    // Closed only when above 2, so the copy that now serves as 0, 1 or 2 is not lost.
    if (fd > 2) close(fd);
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The classic double fork: the parent returns the shell, the first child leaves the terminal's
// session, the second becomes the daemon.
[[noreturn]] void become_daemon() {
    pid_t pid = fork();
    if (pid < 0) {
        fputs(main_texts::kFirstFork, stderr);
        exit(1);
    }
    // _exit leaves without running exit handlers or flushing stdio buffers the child has also
    // inherited.
    if (pid > 0) _exit(0);
    if (chdir("/") != 0) { /* "/" always exists; nothing to do */
    }
    // The first child starts a new session with no controlling terminal.
    setsid();
    umask(0);
    reopen_std_descriptors();
    // The session leader forks again and exits, so the daemon is not a session leader and cannot
    // gain a controlling terminal by opening one.
    pid = fork();
    if (pid < 0) {
        fputs(main_texts::kSecondFork, stderr);
        exit(1);
    }
    if (pid > 0) _exit(0);
    // Under umask 022 the PID file is created 0644 & ~022 = 0644; the later 027 applies to
    // everything opened after it.
    umask(022);
    // The group changes first: after setuid to a non-root user, setgid and setgroups would no
    // longer be allowed.
    fix_gid();
    fix_uid();
    // Stops when another live process is named in the PID file or when the file could not be
    // written.
    if (!pidfile.empty() && pid_check(pidfile) != 0) exit(1);
    umask(027);
    // mainloop never returns, which is what [[noreturn]] relies on.
    mainloop();
}

}  // namespace

// Formats into a 1024-byte buffer: vsnprintf returns the full length, so longer output is cut to
// 1023 characters. A negative or zero result appends nothing.
void appendf(std::string& out, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0) out.append(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
}

// The version line is bounded at 255 characters.
std::string version_line() {
    char line[256];
    snprintf(line, sizeof line, main_texts::kVersionLine, FRELLA_EDITION, FRELLA_VERSION,
             FRELLA_BUILD);
    return line;
}

// The timeout, buffer, keep-alive and log-level lines show the variables' current values, so
// options parsed before -h appear in them; the other defaults are fixed numbers.
std::string usage_text(const char* program) {
    std::string text;
    appendf(text, main_texts::kBanner, FRELLA_PRODUCT);
    appendf(text, main_texts::kBanner, FRELLA_EDITION);
    appendf(text, main_texts::kBannerVersion, FRELLA_VERSION, FRELLA_BUILD);
    appendf(text, main_texts::kUsage, program);
    text += " -c <file>            : location of config file (required)\n";
    text += " -s <file>            : location of section file (required)\n";
    text += " -l <file>            : file to log activity to (native log)\n";
    text += " -a <file>            : alternate format log file (access log)\n";
    text += " -e <file>            : alternate format log file (extended log)\n";
    text += " -H <hostname>        : proxy's hostname (overrides configuration file)\n";
    text += " -L <ip:port>         : specify address and port to listen on\n";
    text += " -m <dir>             : module directory\n";
    text += " -p <file>            : PID file\n";
    text += " -u <username>        : run as alternate user\n";
    text += " -g <groupname>       : run in alternate group\n";
    appendf(text, " -x <pam>             : set the file containing PAM directives (default: %s) \n",
            "filtrella");
    appendf(text,
            " -P <size:age>        : set the maximum size and age of the password_cache (default: "
            "%d:%d)\n",
            8111, 600);
    appendf(
        text,
        " -t <max_threads>     : specify the maximum number of allowed concurrent threads (less "
        "than: %d)\n",
        16384);
    appendf(
        text,
        " -z <stack_size>      : specify the base value for thread stacksize (Default of 20, sets "
        "the stack size to %d) \n",
        1048576);
    appendf(text,
            " -T <thread_timeout>  : specify the time in seconds for a thread to wait for another "
            "connection (default: %d)\n",
            THREAD_TIMEOUT);
    appendf(text,
            " -C <socket_timeout>  : specify the minimum time in seconds for a Client socket to be "
            "presumed available (default: %d)\n",
            CLIENT_POOL_TIMEOUT);
    appendf(
        text,
        " -b <SND_BUF:RCV_BUF> : specify the TCP Send and Receive Buffer sizes (default: %d:%d)\n",
        SND_BUF, RCV_BUF);
    appendf(text,
            " -k <keepidle_time:keepalive_intvl:keepalive_count>  : specify the TCP Keepalive "
            "parameters (default: %d:%d:%d)\n",
            TCP_KEEPIDLE_TIME, TCP_KEEPINTVL_TIME, TCP_KEEPCNT_COUNTS);
    appendf(text, " -o <overload_factor> : overload factor (default: %d)\n", 1);
    text += " -J <log_size_limit>  : log file size limit in bytes (default: 52428800)\n";
    text +=
        " -j <process_old_logs>: specify action to take when log file size exceeds "
        "log_size_limit (default: 0)\n";
    text +=
        " Add any of the following to specify action to take when log file size exceeds "
        "log_size_limit:\n";
    text += " 0 = Delete old log files\n";
    text += " 1 = Compress old log files using gzip\n";
    text += " 2 = Do nothing, leave old log files, as they are\n";
    text += " -f                   : don't daemonize (log written to stdout)\n";
    text += " -h                   : show this help, message and exit \n";
    text += " -v                   : show filtrella version, and exit \n";
    appendf(text, " -d <level>           : set log level (default: %d)\n\n",
            static_cast<int>(loglevel));
    text += " Add any of the following to specify logging detail:\n";
    for (const LogLevelName& level : log_level_names())
        appendf(text, " %9d = %s\n", static_cast<int>(level.bit), level.help);
    return text;
}

// The usage names the program by argv[0].
void show_help(char** argv) {
    fputs(usage_text(argv[0]).c_str(), stderr);
}

// With no arguments the help is shown and the process exits with 0.
CommandAction options_parse(int argc, char** argv) {
    if (argc <= 1) {
        show_help(argv);
        return CommandAction::ExitOk;
    }
    program_name = argv[0];
    opterr = 0;
    optind = 0;  // a fresh scan each call (tests parse several command lines)
    int option;
    // The leading '+' stops the scan at the first argument that is not an option.
    while ((option = getopt(argc, argv,
                            "+c:s:l:a:e:H:m:p:u:g:x:r:K:P:t:z:T:C:b:k:o:J:j:d:fhvL:M:S:E:I:")) !=
           -1) {
        // Handled here, so the help goes out as soon as -h appears, even if options after it are
        // bad.
        if (option == 'h') {
            show_help(argv);
            return CommandAction::ExitOk;
        }
        CommandAction action = apply_option(option, optarg);
        if (action != CommandAction::Run) return action;
    }
    return CommandAction::Run;
}

// Returns the PID already in the file when that process is alive, 0 after writing this process's
// PID, 1 when the file cannot be created or written.
long pid_check(const std::string& path) {
    {
        std::ifstream in(path);
        long pid = 0;
        // Signal SIGCHLD is used only as a probe: kill returns 0 when the process exists, and its
        // default action is to ignore the signal. The block closes the stream before the unlink
        // below.
        if (in && (in >> pid) && pid > 0 && kill(static_cast<pid_t>(pid), SIGCHLD) == 0) return pid;
    }
    unlink(path.c_str());
    // O_EXCL fails when a file appeared since the unlink, and O_NOFOLLOW refuses a symbolic link,
    // so an existing file is never written through.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    char text[32];
    int n = snprintf(text, sizeof text, "%u\n", static_cast<unsigned>(getpid()));
    bool ok = write(fd, text, static_cast<size_t>(n)) == n;
    close(fd);
    return ok ? 0 : 1;
}

// Only the daemon path writes the PID file, so only it removes one.
void pid_remove() {
    if (daemonize && !pidfile.empty()) unlink(pidfile.c_str());
}

// Without -g nothing changes; the current group's name, or its number as text, is recorded in
// group.
void fix_gid() {
    if (group.empty()) {
        struct group* gr = getgrgid(getgid());
        group = gr ? gr->gr_name : std::to_string(getgid());
        return;
    }
    struct group* gr = getgrnam(group.c_str());
    // An unknown group name stops the process with status 1.
    if (!gr) {
        fputs(main_texts::kUnknownGroup, stderr);
        exit(1);
    }
    gid_t gid = gr->gr_gid;
    // Supplementary groups of the starting user (root) must not survive the switch.
    if (geteuid() == 0 && setgroups(1, &gid) != 0) {
        perror("setgroups");
        exit(1);
    }
    if (setgid(gid) != 0) {
        perror("setgid");
        exit(1);
    }
}

// Without -u nothing changes; the current user's name, or its number as text, is recorded in
// username.
void fix_uid() {
    if (username.empty()) {
        struct passwd* pw = getpwuid(getuid());
        username = pw ? pw->pw_name : std::to_string(getuid());
        return;
    }
    struct passwd* pw = getpwnam(username.c_str());
    if (!pw) {
        fputs(main_texts::kUnknownUser, stderr);
        exit(1);
    }
    // Root switching to another user keeps only the current group, the one fix_gid set when it ran
    // first.
    if (geteuid() == 0 && pw->pw_uid != 0) {
        gid_t gid = getgid();
        if (setgroups(1, &gid) != 0) {
            perror("setgroups");
            exit(1);
        }
    }
    if (setuid(pw->pw_uid) != 0) {
        perror("setuid");
        exit(1);
    }
}

// Writes the hosts of up to 10001 access-log lines into the feed file, each preceded by a newline,
// so the file starts with one. Does nothing without both paths or a readable log.
void create_feedlog() {
    if (slogfile.empty() || cpfeed.empty()) return;
    std::ifstream in(slogfile);
    if (!in) return;
    int fd = open(cpfeed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) return;
    std::string line, out;
    int hosts = 0;
    while (hosts < 10001 && std::getline(in, line)) {
        if (line.size() > 4096) line.resize(4096);
        // The seventh blank-separated word is the URL "scheme://host:port/path".
        size_t pos = 0;
        // After six rounds pos stands on the blank ending the sixth word; with fewer than six
        // words it becomes npos and the line is skipped.
        for (int word = 0; word < 6 && pos != std::string::npos; ++word) {
            pos = line.find_first_not_of(' ', pos);
            if (pos != std::string::npos) pos = line.find(' ', pos);
        }
        if (pos == std::string::npos) continue;
        pos = line.find_first_not_of(' ', pos);
        if (pos == std::string::npos) continue;
        size_t sep = line.find("://", pos);
        size_t word_end = line.find(' ', pos);
        // The "://" must lie inside the seventh word and follow a scheme of at most 15 characters.
        if (sep == std::string::npos || sep > word_end || sep - pos > 15) continue;
        size_t host_start = sep + 3;
        size_t host_end = line.find_first_of(":/ ", host_start);
        std::string host = line.substr(host_start, host_end - host_start);
        if (host.empty() || host.size() > 1023) continue;
        out += "\n" + host;
        ++hosts;
    }
    // The whole feed goes out in one write whose result is ignored.
    if (write(fd, out.data(), out.size()) < 0) { /* the feed is advisory */
    }
    fsync(fd);
    close(fd);
}

namespace {

/// Parses the schema; a schema that does not parse stops the process.
void load_schema() {
    // The error is logged twice, as an error and as a warning, before the exit.
    if (auto error = section_xml_parse(sectionfile)) {
        putlog(LOG_ERRORS, main_texts::kSectionParse, error->c_str());
        putlog(LOG_WARNINGS, main_texts::kSectionCorrect, error->c_str());
        exit(1);
    }
}

/// Loads the configuration file at start-up; a file that cannot be used stops the process.
void load_configuration() {
    // Empty only when configuration was skipped, since frella_main refuses an empty path first.
    if (configfile.empty()) return;
    switch (config_load(3, configfile)) {
        case CONFIG_LOADED:
            break;
        case CONFIG_UNREADABLE:
            // assert_fail does not return, so no case falls through; both failures abort through
            // the installed report.
            assert_fail("src/main", __LINE__, "config_load");
        default:
            assert_fail("src/section", __LINE__, "error_log");
    }
}

/// Listens on the command line's address and on every configured one.
void open_listeners() {
    // The -L address is opened first, then each configured one in the order listen_get returns
    // them.
    if (!listenip.empty()) net_listen(listenport, listenip);
    for (const Listen& listen : network_section->listen_get())
        net_listen(listen.port, listen.address);
}

// The password cache is cleaned every password_cachexpire seconds; old logs are zipped only when
// -j is 1.
void register_timers() {
    timers_add(global_timers(), 60, true, [] { dnscache_clean(nullptr); });
    timers_add(global_timers(), password_cachexpire, true, password_cache_clean);
    if (PROCESS_OLD_LOGS == 1) timers_add(global_timers(), 60, true, [] { zip_files(nullptr); });
}

}  // namespace

// Order matters: gmtoffset is set before any thread starts, the schema and configuration load
// before listeners open, and the pool and helper threads come last.
void config() {
    struct tm local;
    time_t now = time(nullptr);
    localtime_r(&now, &local);
    // tm_gmtoff is seconds east of GMT, e.g. 7200 for GMT+2.
    gmtoffset = local.tm_gmtoff;
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    create_feedlog();
    load_schema();
    password_cache_init();
    config_sections_create();
    access_log_init();
    signal_setup();
    protocol_install_worker();
    net_init();
    // The close step is installed before any listener opens, so a shutdown at any later point
    // closes them.
    shutdown_steps().close_listeners = net_listen_closeall;
    load_configuration();
    // Runs after the configuration is loaded, so hooks see its values before listeners and timers
    // start.
    hooks().Execute(HookPoint::Configure, nullptr, nullptr);
    // -H overrides the name the proxy would otherwise find itself.
    std::string host = proxyhost.empty() ? proxy_hostname() : proxyhost;
    putlog(LOG_NETWORK, main_texts::kProxyHostname, host.c_str());
    open_listeners();
    register_timers();
    clientpool_global();  // the pool exists before any worker can park a connection in it
    shutdown_steps().empty_pools = [] { clientpool_global().Clean(); };
    fd_failure_set_handler(client_pool_failure);
    thread_create_internal(clientpool_thread, nullptr);
    thread_create_internal(timer_thread, nullptr);
    putlog(LOG_DEBUG, main_texts::kGmtOffset, static_cast<unsigned>(-gmtoffset));
}

// When the counter would hand out UINT32_MAX, id 1 is returned instead and the next is 2, so
// UINT32_MAX is never given.
uint32_t clientid_next() {
    uint32_t id = clientid++;
    if (id == UINT32_MAX) {
        id = 1;
        clientid = 2;
    }
    return id;
}

// config runs once, then accepting has no time limit (-1).
void mainloop() {
    config();
    for (;;) {
        CONNECTION_T* connection = net_accept(-1);
        if (connection == nullptr) {
            // With no listener, pause waits for a signal instead of spinning; with listeners a
            // null result is simply retried.
            if (net_listen_count() == 0) pause();  // nothing to accept until listeners exist
            continue;
        }
        // The id is set before the connection is handed on, so every log line about it can carry
        // it.
        connection->clientid = clientid_next();
        add_new_connection(connection);
    }
}

int frella_main(int argc, char** argv) {
    // Adding the PID gives different seeds to processes started in the same second.
    srand(static_cast<unsigned>(time(nullptr) + getpid()));
    switch (options_parse(argc, argv)) {
        case CommandAction::ExitOk:
            return 0;
        case CommandAction::ExitFail:
            return 1;
        case CommandAction::Run:
            break;
    }
    threads_init();
    // Blanks the argument strings in place, so values given on the command line no longer show in
    // the process's argument list; the settings were already copied into strings.
    for (int i = 0; i < argc; ++i) memset(argv[i], 0, strlen(argv[i]));
    // The required files are checked before any daemon step, while standard error still reaches
    // the terminal.
    if (configfile.empty()) {
        fputs(main_texts::kConfigMissing, stderr);
        return 1;
    }
    if (!file_exists(configfile)) {
        fprintf(stderr, main_texts::kCouldntStat, configfile.c_str());
        return 1;
    }
    if (sectionfile.empty()) {
        fputs(main_texts::kSectionMissing, stderr);
        return 1;
    }
    if (!file_exists(sectionfile)) {
        fprintf(stderr, main_texts::kCouldntStat, sectionfile.c_str());
        return 1;
    }
    // The foreground path switches group and user itself and never returns from mainloop; its
    // paths stay relative to the working directory.
    if (daemonize != 1) {
        fix_gid();
        fix_uid();
        umask(027);
        mainloop();
    }
    absolutize_paths();
    // become_daemon never returns, so the function needs no return here.
    become_daemon();
}
