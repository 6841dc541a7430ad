// The files a running proxy keeps beside its logs: the PID file and the category-profile feed.
#include "app/runfiles.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "runtime/options.h"

// Reads a pid from the file and probes it with kill(SIGCHLD), which only tests that the process
// exists and may be signalled. For example, a file holding "4711" while process 4711 runs returns
// 4711. An unreadable file, a non-positive number or a dead process leads to this process's own
// pid being written instead.
long pid_check(const std::string& path) {
    {
        std::ifstream in(path);
        long pid = 0;
        if (in && (in >> pid) && pid > 0 && kill(static_cast<pid_t>(pid), SIGCHLD) == 0) return pid;
    }
    // The stale file goes first, so that the O_EXCL create below can succeed. O_EXCL with
    // O_NOFOLLOW then refuses any file or symlink that appears at the path in between.
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    char text[32];
    int n = snprintf(text, sizeof text, "%u\n", static_cast<unsigned>(getpid()));
    bool ok = write(fd, text, static_cast<size_t>(n)) == n;
    close(fd);
    return ok ? 0 : 1;
}

void pid_remove() {
    if (options().daemonize && !options().pidfile.empty()) unlink(options().pidfile.c_str());
}

void create_feedlog() {
    const Options& o = options();
    if (o.slogfile.empty() || o.cpfeed.empty()) return;
    std::ifstream in(o.slogfile);
    if (!in) return;
    int fd = open(o.cpfeed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) return;
    std::string line, out;
    int hosts = 0;
    // At most 10001 hosts are written, and each line is cut to 4096 characters before it is
    // scanned.
    while (hosts < 10001 && std::getline(in, line)) {
        if (line.size() > 4096) line.resize(4096);
        // The seventh blank-separated word is the URL "scheme://host:port/path".
        size_t pos = 0;
        for (int word = 0; word < 6 && pos != std::string::npos; ++word) {
            pos = line.find_first_not_of(' ', pos);
            if (pos != std::string::npos) pos = line.find(' ', pos);
        }
        if (pos == std::string::npos) continue;
        pos = line.find_first_not_of(' ', pos);
        if (pos == std::string::npos) continue;
        size_t sep = line.find("://", pos);
        size_t word_end = line.find(' ', pos);
        // The "://" must lie inside the seventh word, and the scheme before it may be at most 15
        // characters long.
        if (sep == std::string::npos || sep > word_end || sep - pos > 15) continue;
        size_t host_start = sep + 3;
        // The host ends at the first colon, slash or blank. With none of these, npos makes substr
        // take the rest of the line.
        size_t host_end = line.find_first_of(":/ ", host_start);
        std::string host = line.substr(host_start, host_end - host_start);
        if (host.empty() || host.size() > 1023) continue;
        // Each host is preceded by a newline, so the feed starts with an empty line.
        out += "\n" + host;
        ++hosts;
    }
    if (write(fd, out.data(), out.size()) < 0) { /* the feed is advisory */
    }
    fsync(fd);
    close(fd);
}
