// Process start-up: the checks before the configuration, daemon mode, the change of user and
// group, and the PID file.
#pragma once

#include <string>

/// Switch to (or record) the configured group and user; false, with the reason written to
/// standard error, when that fails.
bool fix_gid();
bool fix_uid();

/// The whole program: options, checks, daemon, the composition root and the accept loop.
/// Returns the exit status when the proxy cannot start.
int frella_main(int argc, char** argv);
