// Descriptor-opening wrappers that free the pools and retry when descriptors run out, and thin
// system-call wrappers.
//
// Each opening wrapper calls the system function once. When it fails because descriptors ran
// out (ENFILE, or EMFILE for the process's own limit), it calls fd_failure(), which logs and
// empties the client and server pools, then tries once more; a second failure is logged and
// returned. Other failures return at once without a message; errno is kept for the caller.
// s_accept frees the pools and retries like the others, so a listener does not spin on a full
// descriptor table while idle pooled connections hold descriptors.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

/// An owned descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    /// Gives up ownership; the caller closes the descriptor.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    /// Closes the held descriptor (if any) and holds fd instead.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};
struct DirCloser {
    void operator()(DIR* d) const {
        if (d) closedir(d);
    }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

/// Installs what fd_failure runs to release descriptors (the pools empty themselves).
void fd_failure_set_handler(void (*handler)());
/// Logs "failure opening file descriptor, attempting to free resources" and runs the handler.
void fd_failure();

UniqueFd s_open(const std::string& path, int flags, mode_t mode = 0);
UniqueFd s_open64(const std::string& path, int flags, mode_t mode = 0);
UniqueFile s_fopen(const std::string& path, const char* mode);
UniqueDir s_opendir(const std::string& path);
UniqueFd s_socket(int family, int type, int protocol);
/// Accepts one connection (accept4 with flags). ENOTSOCK fails silently; other failures are
/// logged.
UniqueFd s_accept(int fd, sockaddr* address, socklen_t* length, int flags = 0);

/// Creates every directory of an absolute path (mode 0755); existing ones are fine. 1 on
/// success, -1 (logged) on failure.
int create_recursive_directory(std::string_view path);

int p_poll(std::span<pollfd> fds, int timeout_ms);
/// mremap allowing the mapping to move; MAP_FAILED on failure.
void* p_mremap(void* old_address, size_t old_size, size_t new_size);
int p_setenv(const std::string& name, const std::string& value, bool overwrite);
int p_clearenv();
/// The first IPv4 address of name, or none.
std::optional<in_addr> p_gethostbyname(std::string_view name);
