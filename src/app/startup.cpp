// Process start-up: the checks before the configuration, daemon mode, the change of user and
// group, and the PID file.
#include "app/startup.h"

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "app/compose.h"
#include "app/options.h"
#include "app/runfiles.h"
#include "app/startup_texts.h"
#include "process/threads.h"
#include "runtime/options.h"

namespace {

/// Makes a path absolute, so that the daemon's chdir("/") does not change what it names.
void make_absolute(std::string& path) {
    if (path.empty() || path[0] == '/') return;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return;
    path = std::string(cwd) + "/" + path;
}

void absolutize_paths() {
    Options& o = options_edit();
    for (std::string* p : {&o.configfile, &o.sectionfile, &o.logfile, &o.slogfile, &o.elogfile,
                           &o.cpfeed, &o.pidfile, &o.plogfile})
        make_absolute(*p);
}

/// Reopens 0, 1 and 2 on /dev/null, so that nothing opened later lands on them.
void reopen_std_descriptors() {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    for (int target = 0; target <= 2; ++target)
        if (fd != target) dup2(fd, target);
    if (fd > 2) close(fd);
}

/// Every client costs descriptors, and the connection caps follow the soft limit: take what the
/// hard limit allows, as the administrator set it (ulimit -Hn, LimitNOFILE=). The cap keeps a
/// limit of "unlimited" from sizing tables after it.
void raise_descriptor_limit() {
    constexpr rlim_t kMostDescriptors = rlim_t{1} << 20;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = std::min(limit.rlim_max, kMostDescriptors);
    if (wanted <= limit.rlim_cur) return;
    limit.rlim_cur = wanted;
    setrlimit(RLIMIT_NOFILE, &limit);
}

/// glibc gives every thread that allocates under contention an arena of its own, up to eight per
/// core, and keeps what they hold after a burst of workers has gone. Workers allocate briefly
/// per request, so a few arenas serve them without contention worth the memory.
void bound_allocator_arenas() {
    constexpr int kArenas = 4;
    mallopt(M_ARENA_MAX, kArenas);
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

/// Forks twice and detaches; returns only in the daemon, true when it may go on. The parents
/// end here, as daemonizing requires.
bool become_daemon() {
    pid_t pid = fork();
    if (pid < 0) {
        fputs(main_texts::kFirstFork, stderr);
        return false;
    }
    if (pid > 0) _exit(0);
    if (chdir("/") != 0) { /* "/" always exists; nothing to do */
    }
    setsid();
    umask(0);
    reopen_std_descriptors();
    pid = fork();
    if (pid < 0) {
        fputs(main_texts::kSecondFork, stderr);
        return false;
    }
    if (pid > 0) _exit(0);
    umask(022);
    if (!fix_gid() || !fix_uid()) return false;
    if (!options().pidfile.empty() && pid_check(options().pidfile) != 0) return false;
    umask(027);
    return true;
}

/// The checks of the configuration and schema paths; false (with the message written) when the
/// proxy cannot start.
bool check_files() {
    const Options& o = options();
    if (o.configfile.empty()) {
        fputs(main_texts::kConfigMissing, stderr);
        return false;
    }
    if (!file_exists(o.configfile)) {
        fprintf(stderr, main_texts::kCouldntStat, o.configfile.c_str());
        return false;
    }
    if (o.sectionfile.empty()) {
        fputs(main_texts::kSectionMissing, stderr);
        return false;
    }
    if (!file_exists(o.sectionfile)) {
        fprintf(stderr, main_texts::kCouldntStat, o.sectionfile.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool fix_gid() {
    std::string& group = options_edit().group;
    if (group.empty()) {
        struct group* gr = getgrgid(getgid());
        group = gr ? gr->gr_name : std::to_string(getgid());
        return true;
    }
    struct group* gr = getgrnam(group.c_str());
    if (!gr) {
        fputs(main_texts::kUnknownGroup, stderr);
        return false;
    }
    gid_t gid = gr->gr_gid;
    // Supplementary groups of the starting user (root) must not survive the switch.
    if (geteuid() == 0 && setgroups(1, &gid) != 0) {
        perror("setgroups");
        return false;
    }
    if (setgid(gid) != 0) {
        perror("setgid");
        return false;
    }
    return true;
}

bool fix_uid() {
    std::string& username = options_edit().username;
    if (username.empty()) {
        struct passwd* pw = getpwuid(getuid());
        username = pw ? pw->pw_name : std::to_string(getuid());
        return true;
    }
    struct passwd* pw = getpwnam(username.c_str());
    if (!pw) {
        fputs(main_texts::kUnknownUser, stderr);
        return false;
    }
    if (geteuid() == 0 && pw->pw_uid != 0) {
        gid_t gid = getgid();
        if (setgroups(1, &gid) != 0) {
            perror("setgroups");
            return false;
        }
    }
    if (setuid(pw->pw_uid) != 0) {
        perror("setuid");
        return false;
    }
    return true;
}

int frella_main(int argc, char** argv) {
    srand(static_cast<unsigned>(time(nullptr) + getpid()));
    switch (options_parse(argc, argv)) {
        case CommandAction::ExitOk:
            return 0;
        case CommandAction::ExitFail:
            return 1;
        case CommandAction::Run:
            break;
    }
    raise_descriptor_limit();
    bound_allocator_arenas();
    threads_init();
    for (int i = 0; i < argc; ++i) memset(argv[i], 0, strlen(argv[i]));
    if (!check_files()) return 1;
    if (options().check_config) return configuration_check();
    if (options().daemonize) {
        absolutize_paths();
        if (!become_daemon()) return 1;
    } else {
        if (!fix_gid() || !fix_uid()) return 1;
        umask(027);
    }
    return mainloop();
}
