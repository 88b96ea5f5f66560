#ifndef UPDATER_COMMANDDISPATCH_H
#define UPDATER_COMMANDDISPATCH_H

#include "UpdaterDisplayInterface.h"

// Runs one command line: scans it, prints the version line, resolves and creates the store directory
// and runs the requested commands in their fixed order (-N, -G, then the first of -D, -U, -B, -L, -J).
// Returns the process exit status, 0 for success and 1 for failure. With --json the results leave as one
// JSON document through the console's informational messages, and everything else as its errors.
int RunCommandLine(UpdaterDisplayInterface& console, int argc, char* const* argv);

#endif
