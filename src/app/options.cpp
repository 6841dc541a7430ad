// The command line: one table of options fills the options record, and the usage text is
// generated from the same table with the record's defaults.
#include "app/options.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "app/options_texts.h"
#include "logging/log.h"
#include "runtime/options.h"
#include "version.h"

namespace {

/// The name the program was invoked by, for the usage text.
std::string program_name = "filtrella";

/// Setting texts are bounded as the option table says; longer arguments are cut.
std::string bounded(const char* text, size_t size = 256) {
    std::string s(text ? text : "");
    // Keeps at most size - 1 characters, so under the default bound of 256 a 300-character
    // argument comes out as its first 255; a null text gives an empty string.
    if (s.size() > size - 1) s.resize(size - 1);
    return s;
}

/// Parses a whole decimal number; false for anything else or an out-of-range value.
bool parse_number(const char* text, long long& out) {
    // Without this check an empty text would pass, because strtoll converts nothing, leaves end at
    // the start and *end is already '\0', so "" would read as 0.
    if (!text || !*text) return false;
    // errno is cleared first so that an ERANGE seen below can only come from this strtoll call.
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text, &end, 10);
    // Trailing characters such as "12x" are refused; strtoll itself still accepts leading blanks
    // and a sign, so " +12" reads as 12.
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

/// Refuses a bad option value with a clear message; the caller exits with status 1.
CommandAction refuse(int option, const char* value, const char* why) {
    // A null value is printed as an empty text; every caller returns this ExitFail at once, which
    // stops options_parse.
    fprintf(stderr, options_texts::kBadValue, option, value ? value : "", why);
    return CommandAction::ExitFail;
}

/// Splits "a:b:c" at ":" keeping empty pieces, so that a missing part leaves its setting alone.
std::vector<std::string> split_colon(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        // When no colon is left, find gives npos and substr(start, npos - start) takes the rest of
        // the text; "a::c" gives "a", "" and "c", and "" gives one empty piece.
        size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return parts;
}

/// Applies a numeric option that only needs to be a whole number within [low, INT_MAX].
CommandAction set_int(int option, const char* arg, int& target, int low) {
    long long v;
    // The bound is checked on the long long before narrowing, so "3000000000" is refused rather
    // than wrapped into an int.
    if (!parse_number(arg, v) || v < low || v > INT_MAX)
        return refuse(option, arg, "a whole number is needed");
    target = static_cast<int>(v);
    return CommandAction::Run;
}

CommandAction parse_password_cache(Options& o, const char* arg) {
    const char* colon = strchr(arg, ':');
    // A value with no colon is answered with the whole usage text on stderr instead of the
    // one-line refusal.
    if (!colon) {
        fputs(usage_text(program_name.c_str()).c_str(), stderr);
        return CommandAction::ExitFail;
    }
    // atoll reads a piece that is not a number as 0, so size and age both come out 0 for such
    // pieces.
    long long size = atoll(std::string(arg, colon).c_str());
    long long age = atoll(colon + 1);
    // "0:0" turns authflag on and leaves the cache size and expiry as they were; "1000:300" sets
    // size 1000, expiry 300 and turns authflag off.
    if (size == 0 && age == 0) {
        o.authflag = true;
        return CommandAction::Run;
    }
    // A table of zero buckets cannot hold anything, and negative figures mean nothing.
    if (size <= 0 || age < 0 || size > INT_MAX || age > INT_MAX)
        return refuse('P', arg, "the cache needs a size above 0 and an age of 0 or more");
    o.password_cachesize = static_cast<int>(size);
    o.password_cachexpire = static_cast<int>(age);
    o.authflag = false;
    return CommandAction::Run;
}

CommandAction parse_buffers(Options& o, const char* arg) {
    auto parts = split_colon(arg);
    long long v;
    // Only the first two pieces count and an empty piece is passed over, so ":65536" sets only
    // rcv_buf and "a:b:c" ignores c.
    for (size_t i = 0; i < parts.size() && i < 2; ++i) {
        if (parts[i].empty()) continue;
        // 0 leaves the size to the kernel, as the default does.
        if (!parse_number(parts[i].c_str(), v) || v < 0 || v > (64 << 20))
            return refuse('b', arg, "buffer sizes are byte counts, 0 for the kernel's choice");
        (i == 0 ? o.snd_buf : o.rcv_buf) = static_cast<int>(v);
    }
    // The block size follows the larger buffer once either exceeds 8192, so "65536:16384" makes
    // blocksize 65536; the comparison uses the record's values, whether defaults or earlier
    // settings.
    if (o.snd_buf > 8192 || o.rcv_buf > 8192) o.blocksize = std::max(o.snd_buf, o.rcv_buf);
    return CommandAction::Run;
}

CommandAction parse_keepalive(Options& o, const char* arg) {
    auto parts = split_colon(arg);
    // Pieces map by position to idle time, interval and count; "60::5" sets idle 60 and count 5
    // and leaves the interval alone.
    int* targets[] = {&o.tcp_keepidle_time, &o.tcp_keepintvl_time, &o.tcp_keepcnt_counts};
    long long v;
    for (size_t i = 0; i < parts.size() && i < 3; ++i) {
        if (parts[i].empty()) continue;
        // Zero is refused here, unlike the buffer sizes where 0 means the kernel's choice.
        if (!parse_number(parts[i].c_str(), v) || v <= 0 || v > INT_MAX)
            return refuse('k', arg, "keep-alive values are positive numbers");
        *targets[i] = static_cast<int>(v);
    }
    return CommandAction::Run;
}

CommandAction parse_stack(Options& o, const char* arg) {
    long long n;
    // The argument is an exponent from 0 to 30, not a byte count.
    if (!parse_number(arg, n) || n < 0 || n > 30)
        return refuse('z', arg, "the stack size is 2 to the power of a number up to 30");
    // For example 20 gives 1 << 20 = 1048576 bytes, stored as both the stack size and its maximum.
    int64_t size = int64_t{1} << n;
    if (size < kMinThreadStack)
        return refuse('z', arg, "a thread needs a stack of at least 2^16 bytes");
    o.opt_stack = size;
    o.max_opt_stack = size;
    return CommandAction::Run;
}

CommandAction parse_threads(Options& o, const char* arg) {
    long long v;
    if (!parse_number(arg, v) || v < 1) return refuse('t', arg, "at least one thread");
    // A count above kMaxThreadSlots passes the check but leaves maxthreads unchanged; only 1 up to
    // kMaxThreadSlots is applied.
    if (v <= kMaxThreadSlots) o.maxthreads = static_cast<int>(v);
    return CommandAction::Run;
}

CommandAction parse_listen(Options& o, const char* arg) {
    std::string value = bounded(arg);
    size_t colon = value.rfind(':');
    long long v;
    if (colon == std::string::npos || !parse_number(value.c_str() + colon + 1, v) || v < 1 ||
        v > 65535)
        return refuse('L', arg, "address:port");
    // ":3128" is accepted with an empty address, which listen_addresses in the composition root
    // takes as no command-line listener.
    o.listenip = value.substr(0, colon);
    o.listenport = static_cast<int>(v);
    return CommandAction::Run;
}

CommandAction parse_log_limit(Options& o, const char* arg) {
    long long v;
    // Any whole number strtoll can hold is taken as the limit.
    if (!parse_number(arg, v)) return refuse('J', arg, "a byte count is needed");
    o.log_size_limit = v;
    return CommandAction::Run;
}

CommandAction parse_old_logs(Options& o, const char* arg) {
    long long v;
    // The three values are the actions the -j help lists: 0 deletes old logs, 1 compresses them
    // with gzip, 2 leaves them.
    if (!parse_number(arg, v) || v < 0 || v > 2) return refuse('j', arg, "0, 1 or 2");
    o.process_old_logs = static_cast<int>(v);
    return CommandAction::Run;
}

CommandAction parse_loglevel(Options& o, const char* arg) {
    long long v;
    // The value is a bit mask, so "5" turns on the levels with bits 1 and 4.
    if (!parse_number(arg, v) || v < 0 || v > UINT32_MAX)
        return refuse('d', arg, "a bit mask of log levels");
    o.loglevel = static_cast<uint32_t>(v);
    return CommandAction::Run;
}

CommandAction parse_moduledir(Options& o, const char* arg) {
    o.moduledir = bounded(arg);
    // A trailing slash is ensured so that module names can be appended directly: "lib/mods"
    // becomes "lib/mods/", and an empty argument becomes "/".
    if (o.moduledir.empty() || o.moduledir.back() != '/') o.moduledir += '/';
    return CommandAction::Run;
}

/// A path or name option: the text, cut to its bound.
template <std::string Options::*target, size_t bound = 256>
CommandAction set_text(Options& o, const char* arg) {
    // Each table row instantiates this with its own member and bound, for example 512 for the
    // performance log path.
    o.*target = bounded(arg, bound);
    return CommandAction::Run;
}

template <int Options::*target, char letter, int low>
CommandAction set_number(Options& o, const char* arg) {
    // The letter is carried as a template argument only so that a refusal can name the option.
    return set_int(letter, arg, o.*target, low);
}

CommandAction stay_foreground(Options& o, const char*) {
    // Sets -f's flag; the argument, null for flag options, is not read.
    o.daemonize = false;
    return CommandAction::Run;
}

CommandAction check_only(Options& o, const char*) {
    // Only sets the flag; the option loop goes on and the other options are still applied.
    o.check_config = true;
    return CommandAction::Run;
}

CommandAction show_help(Options&, const char*) {
    // Help goes to stderr and ends the run with success.
    fputs(usage_text(program_name.c_str()).c_str(), stderr);
    return CommandAction::ExitOk;
}

CommandAction show_version(Options&, const char*) {
    // The version line goes to stdout, unlike the usage text.
    fputs(version_line().c_str(), stdout);
    return CommandAction::ExitOk;
}

CommandAction skip(Options&, const char*) {
    // The row says these options take an argument, so getopt consumes it and it is dropped here.
    return CommandAction::Run;
}

std::string text(const char* line) {
    // Turns a literal into a std::string so the plain help lambdas return the same type as those
    // built with printed.
    return line;
}

void vappendf(std::string& out, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
void vappendf(std::string& out, const char* format, va_list args) {
    char line[1024];
    // vsnprintf returns the length the full text would need, so a 1500-character line gives n =
    // 1500 and only the 1023 characters the buffer held are appended; n of 0 or below appends
    // nothing.
    int n = vsnprintf(line, sizeof line, format, args);
    if (n > 0) out.append(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
}

/// One help line, formatted (at most 1023 characters, as appendf).
std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char* format, ...) {
    std::string line;
    va_list args;
    va_start(args, format);
    vappendf(line, format, args);
    va_end(args);
    return line;
}

/// One command-line option: its letter, whether it takes an argument, what it does to the
/// record, and its help lines (none for options the usage text does not list).
struct OptionRow {
    char letter;
    bool argument;
    // Gets optarg, null for rows without an argument; any result other than Run ends parsing with
    // that action.
    CommandAction (*apply)(Options& options, const char* arg);
    // Gets a default-constructed record, so the help shows built-in defaults rather than values
    // already parsed.
    std::string (*help)(const Options& defaults);
};

// In the order of the usage text; options without help follow.
const OptionRow kOptionTable[] = {
    {'c', true, set_text<&Options::configfile>,
     [](const Options&) {
         return text(" -c <file>            : location of config file (required)\n");
     }},
    {'s', true, set_text<&Options::sectionfile>,
     [](const Options&) {
         return text(" -s <file>            : location of section file (required)\n");
     }},
    {'l', true, set_text<&Options::logfile>,
     [](const Options&) {
         return text(" -l <file>            : file to log activity to (native log)\n");
     }},
    {'a', true, set_text<&Options::slogfile>,
     [](const Options&) {
         return text(" -a <file>            : alternate format log file (access log)\n");
     }},
    {'e', true, set_text<&Options::elogfile>,
     [](const Options&) {
         return text(" -e <file>            : alternate format log file (extended log)\n");
     }},
    {'H', true, set_text<&Options::proxyhost>,
     [](const Options&) {
         return text(" -H <hostname>        : proxy's hostname (overrides configuration file)\n");
     }},
    {'L', true, parse_listen,
     [](const Options&) {
         return text(" -L <ip:port>         : specify address and port to listen on\n");
     }},
    {'m', true, parse_moduledir,
     [](const Options&) { return text(" -m <dir>             : module directory\n"); }},
    {'p', true, set_text<&Options::pidfile>,
     [](const Options&) { return text(" -p <file>            : PID file\n"); }},
    {'u', true, set_text<&Options::username>,
     [](const Options&) { return text(" -u <username>        : run as alternate user\n"); }},
    {'g', true, set_text<&Options::group>,
     [](const Options&) { return text(" -g <groupname>       : run in alternate group\n"); }},
    {'x', true, set_text<&Options::pamfile>,
     [](const Options& d) {
         return printed(
             " -x <pam>             : set the file containing PAM directives (default: %s) \n",
             d.pamfile.c_str());
     }},
    {'P', true, parse_password_cache,
     [](const Options& d) {
         return printed(
             " -P <size:age>        : set the maximum size and age of the password_cache "
             "(default: %d:%d)\n",
             d.password_cachesize, d.password_cachexpire);
     }},
    {'t', true, parse_threads,
     [](const Options&) {
         // Prints kMaxThreadSlots itself, the bound parse_threads applies.
         return printed(
             " -t <max_threads>     : specify the maximum number of allowed concurrent "
             "threads (less than: %d)\n",
             kMaxThreadSlots);
     }},
    {'z', true, parse_stack,
     [](const Options& d) {
         return printed(
             " -z <stack_size>      : specify the base value for thread stacksize "
             "(Default of 20, sets the stack size to %d) \n",
             static_cast<int>(d.max_opt_stack));
     }},
    {'T', true, set_number<&Options::thread_timeout, 'T', 0>,
     [](const Options& d) {
         return printed(
             " -T <thread_timeout>  : specify the time in seconds for a thread to wait "
             "for another connection (default: %d)\n",
             d.thread_timeout);
     }},
    {'C', true, set_number<&Options::client_pool_timeout, 'C', 0>,
     [](const Options& d) {
         return printed(
             " -C <socket_timeout>  : specify the minimum time in seconds for a Client "
             "socket to be presumed available (default: %d)\n",
             d.client_pool_timeout);
     }},
    {'b', true, parse_buffers,
     [](const Options& d) {
         return printed(
             " -b <SND_BUF:RCV_BUF> : specify the TCP Send and Receive Buffer sizes "
             "(default: %d:%d)\n",
             d.snd_buf, d.rcv_buf);
     }},
    {'k', true, parse_keepalive,
     [](const Options& d) {
         return printed(
             " -k <keepidle_time:keepalive_intvl:keepalive_count>  : specify the TCP "
             "Keepalive parameters (default: %d:%d:%d)\n",
             d.tcp_keepidle_time, d.tcp_keepintvl_time, d.tcp_keepcnt_counts);
     }},
    // Factors below 1 weigh busy slots as 1 does.
    {'o', true, set_number<&Options::overload_factor, 'o', 0>,
     [](const Options& d) {
         return printed(" -o <overload_factor> : overload factor (default: %d)\n",
                        d.overload_factor);
     }},
    {'J', true, parse_log_limit,
     [](const Options& d) {
         return printed(" -J <log_size_limit>  : log file size limit in bytes (default: %lld)\n",
                        static_cast<long long>(d.log_size_limit));
     }},
    {'j', true, parse_old_logs,
     [](const Options& d) {
         // The action list is appended after the formatted line, so only that first line is cut at
         // 1023 characters.
         return printed(
                    " -j <process_old_logs>: specify action to take when log file size exceeds "
                    "log_size_limit (default: %d)\n",
                    d.process_old_logs) +
                " Add any of the following to specify action to take when log file size exceeds "
                "log_size_limit:\n"
                " 0 = Delete old log files\n"
                " 1 = Compress old log files using gzip\n"
                " 2 = Do nothing, leave old log files, as they are\n";
     }},
    {'f', false, stay_foreground,
     [](const Options&) {
         return text(" -f                   : don't daemonize (log written to stdout)\n");
     }},
    {'h', false, show_help,
     [](const Options&) {
         return text(" -h                   : show this help, message and exit \n");
     }},
    {'v', false, show_version,
     [](const Options&) {
         return text(" -v                   : show filtrella version, and exit \n");
     }},
    {'d', true, parse_loglevel,
     [](const Options& d) {
         std::string lines = printed(" -d <level>           : set log level (default: %d)\n\n",
                                     static_cast<int>(d.loglevel));
         lines += options_texts::kLevelsHeading;
         // One line per level from the logging module's table, with its bit value and help text.
         for (const LogLevelName& level : log_level_names())
             lines += printed(options_texts::kLevelLine, static_cast<int>(level.bit), level.help);
         return lines;
     }},
    {'n', false, check_only,
     [](const Options&) {
         return text(
             " -n                   : check the configuration against the schema, print "
             "every fault, and exit\n");
     }},
    {'r', true, set_text<&Options::plogfile, 512>, nullptr},
    {'K', true, set_text<&Options::krb_srv_princ>, nullptr},
    // Accepted and ignored, so that command lines written for other builds still start.
    {'M', true, skip, nullptr},
    {'S', true, skip, nullptr},
    {'E', true, skip, nullptr},
    {'I', true, skip, nullptr},
};

/// The option letters for getopt, which permutes the arguments: options may follow plain words.
std::string getopt_letters() {
    std::string letters;
    for (const OptionRow& row : kOptionTable) {
        letters += row.letter;
        // A colon after a letter tells getopt to take an argument, so rows c and f give "c:f".
        if (row.argument) letters += ':';
    }
    return letters;
}

const OptionRow* find_row(int letter) {
    // A linear scan returning the first row with the letter; no row uses '?'.
    for (const OptionRow& row : kOptionTable)
        if (row.letter == letter) return &row;
    return nullptr;
}

/// Paths that follow from others, computed once every option is known so that the order of
/// the options does not matter: the category-profile feed sits beside the access log, and
/// without an access log there is no feed.
void derive_paths(Options& o) {
    // "/var/log/access" gives "/var/log/access.cpfeed", cut to 255 characters like any other
    // setting text.
    o.cpfeed = o.slogfile.empty() ? std::string() : bounded((o.slogfile + ".cpfeed").c_str());
}

}  // namespace

void appendf(std::string& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Each call appends at most 1023 characters, the bound of vappendf's buffer.
    vappendf(out, format, args);
    va_end(args);
}

std::string version_line() {
    // The 256-byte buffer cuts a longer version line.
    char line[256];
    snprintf(line, sizeof line, options_texts::kVersionLine, FRELLA_EDITION, FRELLA_VERSION,
             FRELLA_BUILD);
    return line;
}

std::string usage_text(const char* program) {
    std::string text;
    appendf(text, options_texts::kBanner, FRELLA_PRODUCT);
    // The same banner format serves both the product and the edition line.
    appendf(text, options_texts::kBanner, FRELLA_EDITION);
    appendf(text, options_texts::kBannerVersion, FRELLA_VERSION, FRELLA_BUILD);
    appendf(text, options_texts::kUsage, program);
    const Options defaults;
    // Rows without help, the trailing ones, are left out of the text.
    for (const OptionRow& row : kOptionTable)
        if (row.help) text += row.help(defaults);
    return text;
}

CommandAction options_parse(int argc, char** argv) {
    // Running with no arguments at all prints the usage text and exits with success.
    if (argc <= 1) {
        fputs(usage_text(argv[0]).c_str(), stderr);
        return CommandAction::ExitOk;
    }
    // Kept for the usage text that parse_password_cache and show_help print later.
    program_name = argv[0];
    Options& o = options_edit();
    const std::string letters = getopt_letters();
    // Stops getopt printing its own messages about bad letters.
    opterr = 0;
    // With glibc an optind of 0 makes getopt start over completely, including its argument
    // permutation state.
    optind = 0;  // a fresh scan each call (tests parse several command lines)
    int letter;
    while ((letter = getopt(argc, argv, letters.c_str())) != -1) {
        const OptionRow* row = find_row(letter);
        // getopt returns '?' both for an unknown letter and for one missing its argument; no row
        // has '?', so both are passed over without a message.
        if (row == nullptr) continue;  // unknown letters are skipped
        CommandAction action = row->apply(o, optarg);
        // The first refusal, help or version stops the scan; later options are not applied and
        // derive_paths does not run.
        if (action != CommandAction::Run) return action;
    }
    // Runs only after every option is in, so -a may come before or after anything else.
    derive_paths(o);
    return CommandAction::Run;
}
