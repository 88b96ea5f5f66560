/*
 * Names hidden temporary files after the process that writes them, and removes those whose writer
 * has exited. It also ties a file to SIGINT and SIGTERM cleanup for the life of an
 * InterruptCleanup. _writer_of reads the pid back from a name in TemporaryPathFor's form,
 * _process_gone probes that pid with kill(pid, 0), and _remove_if_stale applies both to each
 * listed entry.
 */
#include "TemporaryFiles.h"

#include "Interruption.h"
#include "Log.h"
#include "aDirectory.h"
#include "aFile.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <sys/types.h>
#include <unistd.h>

namespace {

const char* const TEMPORARY_MARK = ".tmp";
constexpr size_t TEMPORARY_MARK_LENGTH = 4;
// A process id has at most this many digits on Linux (the largest is 4194304).
constexpr size_t MOST_PID_DIGITS = 7;
constexpr int GUARDED_SIGNALS[] = {SIGINT, SIGTERM};

// The process that writes the temporary file of that name, when it is one that TemporaryPathFor makes.
std::optional<pid_t> _writer_of(const std::string& name) {
    size_t mark = name.rfind(TEMPORARY_MARK);
    // mark < 2 requires at least one name character between the leading dot and ".tmp", e.g.
    // ".a.tmp12" has its mark at 2.
    if (name.empty() || name[0] != '.' || mark == std::string::npos || mark < 2)
        return std::nullopt;
    std::string digits = name.substr(mark + TEMPORARY_MARK_LENGTH);
    // With at most seven digits, std::stol cannot overflow.
    if (digits.empty() || digits.size() > MOST_PID_DIGITS ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return static_cast<pid_t>(std::stol(digits));
}

bool _process_gone(pid_t pid) {
    // Only ESRCH counts as gone: EPERM means the process exists under another user, so its file is
    // kept. pid > 0 keeps kill away from 0, which would address the whole process group.
    return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

bool _remove_if_stale(const aDirectoryListData* entry, void*) {
    std::string path = entry->path;
    std::optional<pid_t> writer = _writer_of(path.substr(path.rfind(aDIR_PATH_SEP) + 1));
    if (entry->isDirectory || !writer || !_process_gone(*writer))
        return true;
    aErr err = aFile_Delete(entry->path);
    Log::log(DEBUG_Updater, "UpdaterStore: removing %s left by process %d ==> %d\n", entry->path,
             static_cast<int>(*writer), err);
    return true;
}

} // namespace

std::string TemporaryPathFor(const std::string& path) {
    const size_t nameStart = path.find_last_of('/') + 1;
    return path.substr(0, nameStart) + "." + path.substr(nameStart) + TEMPORARY_MARK +
           std::to_string(getpid());
}

void RemoveStaleTemporaryFiles(const std::string& directory) {
    aDirectory_List(directory.c_str(), _remove_if_stale, nullptr);
}

InterruptCleanup::InterruptCleanup(const std::string& path) : slot(Interruption_ArmFile(path)) {
    // When no slot could be armed, no signal is taken. installed stays all false, so the
    // destructor restores no action.
    if (slot < 0)
        return;
    for (size_t i = 0; i < SIGNAL_COUNT; ++i)
        installed[i] = Interruption_Take(GUARDED_SIGNALS[i], previous[i]);
}

InterruptCleanup::~InterruptCleanup() {
    // Only the actions this object replaced are put back, each to the one saved at construction.
    for (size_t i = 0; i < SIGNAL_COUNT; ++i)
        if (installed[i])
            sigaction(GUARDED_SIGNALS[i], &previous[i], nullptr);
    Interruption_DisarmFile(slot);
}
