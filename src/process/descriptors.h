// Descriptor-opening wrappers that free the pools and retry when descriptors run out.
//
// Each opening wrapper calls the system function once. When it fails because descriptors ran
// out (ENFILE, or EMFILE for the process's own limit), it calls fd_failure(), which logs and
// empties the client and server pools, then tries once more; a second failure is logged and
// returned. Other failures return at once without a message; errno is kept for the caller.
// s_accept neither frees nor retries: the accept loop meets every client that waits while
// descriptors are short, so it handles the shortage itself, once per burst.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "runtime/compat.h"

/// Installs what fd_failure runs to release descriptors (the pools empty themselves).
void fd_failure_set_handler(void (*handler)());
/// Logs "failure opening file descriptor, attempting to free resources" and runs the handler.
void fd_failure();

UniqueFd s_open(const std::string& path, int flags, mode_t mode = 0);
UniqueFd s_open64(const std::string& path, int flags, mode_t mode = 0);
UniqueFile s_fopen(const std::string& path, const char* mode);
UniqueDir s_opendir(const std::string& path);
UniqueFd s_socket(int family, int type, int protocol);
/// Accepts one connection (accept4 with flags). Running out of descriptors, a client that
/// left, a listener with nobody waiting and ENOTSOCK fail silently; other failures are logged.
UniqueFd s_accept(int fd, sockaddr* address, socklen_t* length, int flags = 0);

/// Creates every directory of an absolute path (mode 0755); existing ones are fine. 1 on
/// success, -1 (logged) on failure.
int create_recursive_directory(std::string_view path);
