// Opening descriptors with the pools' help: when descriptors run out, the pools are emptied and
// the call is tried once more. Failures are logged.
#include "process/descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "logging/log.h"
#include "process/descriptors_texts.h"
#include "runtime/errors.h"

namespace {

// Null until fd_failure_set_handler stores one; while null, fd_failure only logs. It is atomic so
// a handler can be installed while other threads open descriptors.
std::atomic<void (*)()> fd_failure_handler{nullptr};

// ENFILE means the system-wide table is full and EMFILE the process's own limit. Only these two
// make open_with_retry free resources and retry.
bool out_of_descriptors(int error) {
    return error == ENFILE || error == EMFILE;
}

/// Runs open_once; when descriptors ran out, frees resources and runs it once more. Calls
/// log_failure(errno) when the second attempt fails too.
template <typename Open, typename Failed, typename Log>
auto open_with_retry(Open open_once, Failed failed, Log log_failure) {
    auto result = open_once();
    // errno is read only after a failure. Success, or any other error, returns the first result at
    // once, with nothing logged and errno as the system call left it.
    if (!failed(result) || !out_of_descriptors(errno)) return result;
    fd_failure();
    // There is only one retry: a second failure goes to log_failure, whatever its errno.
    result = open_once();
    if (failed(result)) {
        // log_failure calls putlog, which may change errno, so the error is saved first and put
        // back for the caller.
        int error = errno;
        log_failure(error);
        errno = error;
    }
    return result;
}

// open, open64 and socket report failure with -1; any negative value counts as failed.
bool fd_failed(int fd) {
    return fd < 0;
}

}  // namespace

void fd_failure_set_handler(void (*handler)()) {
    fd_failure_handler.store(handler);
}

void fd_failure() {
    // The text goes through "%s" so it is printed as it stands and never read as a format.
    putlog(LOG_ERRORS | LOG_NETWORK, "%s", descriptors_texts::kFdFailure);
    // The handler is loaded once, so the check and the call use the same pointer even if another
    // thread installs one in between.
    if (auto handler = fd_failure_handler.load()) handler();
}

UniqueFd s_open(const std::string& path, int flags, mode_t mode) {
    return UniqueFd(open_with_retry([&] { return open(path.c_str(), flags, mode); }, fd_failed,
                                    [&](int e) {
                                        putlog(LOG_ERRORS, descriptors_texts::kOpenFailed, "s_open",
                                               e, wsa_strerror(e), path.c_str());
                                    }));
}

UniqueFd s_open64(const std::string& path, int flags, mode_t mode) {
    return UniqueFd(open_with_retry([&] { return open64(path.c_str(), flags, mode); }, fd_failed,
                                    [&](int e) {
                                        putlog(LOG_ERRORS, descriptors_texts::kOpen64Failed, e,
                                               wsa_strerror(e), "s_open64", path.c_str());
                                    }));
}

UniqueFile s_fopen(const std::string& path, const char* mode) {
    return UniqueFile(open_with_retry(
        [&] { return fopen(path.c_str(), mode); }, [](FILE* f) { return f == nullptr; },
        [](int e) {
            putlog(LOG_ERRORS, descriptors_texts::kFopenFailed, e, wsa_strerror(e), "s_fopen");
        }));
}

UniqueDir s_opendir(const std::string& path) {
    return UniqueDir(open_with_retry(
        [&] { return opendir(path.c_str()); }, [](DIR* d) { return d == nullptr; },
        [](int e) {
            putlog(LOG_ERRORS, descriptors_texts::kOpendirFailed, e, wsa_strerror(e), "s_opendir");
        }));
}

UniqueFd s_socket(int family, int type, int protocol) {
    return UniqueFd(open_with_retry([&] { return socket(family, type, protocol); }, fd_failed,
                                    [](int e) {
                                        putlog(LOG_ERRORS | LOG_NETWORK,
                                               descriptors_texts::kSocketFailed, "s_socket", e,
                                               wsa_strerror(e));
                                    }));
}

UniqueFd s_accept(int fd, sockaddr* address, socklen_t* length, int flags) {
    int client = accept4(fd, address, length, flags);
    if (client < 0) {
        int error = errno;
        // Running out of descriptors is the accept loop's to handle, once per burst; a client
        // that left before it was accepted is no failure.
        bool quiet = error == ENOTSOCK || out_of_descriptors(error) || error == EAGAIN ||
                     error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED;
        if (!quiet)
            putlog(LOG_ERRORS, descriptors_texts::kAcceptFailed, error, wsa_strerror(error),
                   "s_accept");
        // errno is put back after the possible putlog, so the accept loop sees accept4's own
        // error, such as EMFILE for its burst handling.
        errno = error;
    }
    return UniqueFd(client);
}

int create_recursive_directory(std::string_view path) {
    std::string partial;
    size_t pos = 0;
    while (pos < path.size()) {
        // Searching from pos + 1 skips the slash that ended the previous prefix, so each round
        // adds one component. For "/a/b", end is 2 and then 4, giving the prefixes "/a" and
        // "/a/b".
        size_t end = path.find('/', pos + 1);
        if (end == std::string_view::npos) end = path.size();
        partial.assign(path.substr(0, end));
        pos = end;
        // A doubled slash, as in "/a//b", yields the prefix "/a/", which is skipped. An empty path
        // never enters the loop and returns 1.
        if (partial.empty() || partial.back() == '/') continue;
        // EEXIST lets existing prefixes through, so calling this again on a path already made
        // succeeds.
        if (mkdir(partial.c_str(), 0755) == 0 || errno == EEXIST) continue;
        int error = errno;
        // A string_view need not end in a NUL, so the path is copied for the message's %s.
        std::string whole(path);
        putlog(LOG_ERRORS, descriptors_texts::kMkdirFailed, error, wsa_strerror(error),
               "create_recursive_directory", whole.c_str());
        return -1;
    }
    return 1;
}
