// The files a running proxy keeps beside its logs: the PID file and the category-profile feed.
#pragma once

#include <string>

/// Returns 0 when the PID file was written, the pid of a live instance, or 1 on failure.
long pid_check(const std::string& path);
/// Removes the PID file of a daemon (a shut-down step).
void pid_remove();
/// Writes the category-profile feed file from the access log.
void create_feedlog();
