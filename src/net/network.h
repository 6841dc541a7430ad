// Networking helpers on descriptors: socket options, pending byte counts.
#pragma once

#include <cstdint>

/// Bytes the kernel holds unread on fd (FIONREAD); -1 on error.
int64_t net_get_unread(int fd);
/// Turns TCP_NODELAY on; 0 or -1 (as setsockopt).
int set_nodelay(int fd);
/// Sets (on) or clears the descriptor's O_NONBLOCK flag, keeping its other flags; 0 or -1.
int set_nonblocking(int fd, bool on);
