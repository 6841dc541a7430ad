// Thin system-call wrappers and owners of descriptors, files and directories.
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

int p_poll(std::span<pollfd> fds, int timeout_ms);
/// mremap allowing the mapping to move; MAP_FAILED on failure.
void* p_mremap(void* old_address, size_t old_size, size_t new_size);
int p_setenv(const std::string& name, const std::string& value, bool overwrite);
int p_clearenv();
/// The first IPv4 address of name, or none.
std::optional<in_addr> p_gethostbyname(std::string_view name);
/// The first IPv4 address of name as text, else its first IPv6 address (AAAA), else none. IPv4
/// comes first because a name served on both families is often listened for on IPv4 only.
std::optional<std::string> p_getaddress(std::string_view name);
