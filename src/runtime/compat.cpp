// Descriptor-opening wrappers that free the pools and retry when descriptors run out, and thin
// system-call wrappers.
#include "runtime/compat.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

// The descriptor is not closed when fd is the one already held, so reset(get()) keeps it open.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) close(fd_);
    fd_ = fd;
}

// The span's size becomes the descriptor count; the return value is poll's own, -1 on error.
int p_poll(std::span<pollfd> fds, int timeout_ms) {
    return poll(fds.data(), fds.size(), timeout_ms);
}

// With MREMAP_MAYMOVE the mapping may land at a new address, so after success only the returned
// pointer is valid.
void* p_mremap(void* old_address, size_t old_size, size_t new_size) {
    return mremap(old_address, old_size, new_size, MREMAP_MAYMOVE);
}

// With overwrite false an existing variable keeps its value and the call still returns 0.
int p_setenv(const std::string& name, const std::string& value, bool overwrite) {
    return setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0);
}

int p_clearenv() {
    return clearenv();
}

// Asks getaddrinfo for IPv4 stream addresses only; the address is copied into the result before
// owner frees the list.
std::optional<in_addr> p_gethostbyname(std::string_view name) {
    std::string host(name);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // A lookup error or an empty list gives none, and no list is left to free.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr)
            return reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    }
    return std::nullopt;
}

// Makes two passes over the same list, IPv4 entries first, so an IPv4 entry later in the list wins
// over an earlier IPv6 one.
std::optional<std::string> p_getaddress(std::string_view name) {
    std::string host(name);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
    for (int family : {AF_INET, AF_INET6}) {
        for (const addrinfo* a = found; a; a = a->ai_next) {
            if (a->ai_family != family || !a->ai_addr) continue;
            // INET6_ADDRSTRLEN fits the longest IPv6 text and so any IPv4 text too.
            char text[INET6_ADDRSTRLEN] = "";
            const void* bytes =
                family == AF_INET
                    ? static_cast<const void*>(
                          &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
                    : static_cast<const void*>(
                          &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
            // When inet_ntop fails for an entry, the scan moves on to the next one.
            if (inet_ntop(family, bytes, text, sizeof text)) return std::string(text);
        }
    }
    return std::nullopt;
}
