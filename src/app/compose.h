// The composition root: builds every part of the process in one ordered sequence, then accepts
// connections.
#pragma once

#include <cstdint>

/// Builds the process state: the schema, the sections, the registries of stages and worker
/// operations, the configuration, the listeners, the timers, the shut-down steps and the
/// service threads. False, with the reason logged, when the configuration cannot be used.
bool config();
/// Checks the schema and the configuration file without starting anything: prints every fault
/// (section, setting and value) or "configuration OK"; the exit status, 0 or 1.
int configuration_check();
/// Calls config and accepts connections for ever; returns only the exit status of a start-up
/// that failed.
int mainloop();
/// The next client id: counts up from 1 and never gives 0.
uint32_t clientid_next();
/// Sets the next client id (tests).
void clientid_set(uint32_t next);
