// Process start-up: the checks before the configuration, daemon mode, the change of user and
// group, and the PID file.
#pragma once

#include <string>

/// Returns 0 when the PID file was written, the pid of a live instance, or 1 on failure.
long pid_check(const std::string& path);
/// Removes the PID file of a daemon (a shut-down step).
void pid_remove();
/// Switch to (or record) the configured group and user; false, with the reason written to
/// standard error, when that fails.
bool fix_gid();
bool fix_uid();
/// Writes the category-profile feed file from the access log.
void create_feedlog();

/// The whole program: options, checks, daemon, the composition root and the accept loop.
/// Returns the exit status when the proxy cannot start.
int frella_main(int argc, char** argv);
