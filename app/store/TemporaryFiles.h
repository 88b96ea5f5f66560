#ifndef UPDATER_TEMPORARYFILES_H
#define UPDATER_TEMPORARYFILES_H

#include <csignal>
#include <cstddef>
#include <string>

// The hidden files that a replacement writes before renaming them over their target: how they are
// named, the removal of those whose writer is gone, and their removal when the writer is interrupted.

// ".<name>.tmp<PID>" beside path, with this process's id, so that one left behind by a crash is never
// taken for a stored file and tells which process wrote it.
std::string TemporaryPathFor(const std::string& path);

// Removes the temporary files in directory whose writing process no longer exists, logging each. Those
// of running processes are left to them.
void RemoveStaleTemporaryFiles(const std::string& directory);

// While it lives, SIGINT and SIGTERM first remove the file at path and then end the process as they
// would have without it. Signals that the process ignores or handles otherwise are left alone. Threads
// that write files side by side each keep their own; the handler is installed for the run as a whole
// (Interruption_Guard) before any of them starts.
class InterruptCleanup {
public:
    explicit InterruptCleanup(const std::string& path);
    ~InterruptCleanup();
    InterruptCleanup(const InterruptCleanup&) = delete;
    InterruptCleanup& operator=(const InterruptCleanup&) = delete;

private:
    static constexpr size_t SIGNAL_COUNT = 2;
    int slot;
    struct sigaction previous[SIGNAL_COUNT];
    bool installed[SIGNAL_COUNT] = {};
};

#endif
