#include "TemporaryFiles.h"

#include "Log.h"
#include "aDirectory.h"
#include "aFile.h"

#include <atomic>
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

// The handler may only read what is already in place: the path is written before it is armed.
char interruptedPath[aFILE_PATH_MAX + 1];
std::atomic<bool> armed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads the flag");

void _on_interrupt(int signal) {
    if (armed.load())
        unlink(interruptedPath);
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    // Still blocked inside the handler: delivered, and fatal, as soon as the handler returns.
    raise(signal);
}

// The process that writes the temporary file of that name, when it is one that TemporaryPathFor makes.
std::optional<pid_t> _writer_of(const std::string& name) {
    size_t mark = name.rfind(TEMPORARY_MARK);
    if (name.empty() || name[0] != '.' || mark == std::string::npos || mark < 2)
        return std::nullopt;
    std::string digits = name.substr(mark + TEMPORARY_MARK_LENGTH);
    if (digits.empty() || digits.size() > MOST_PID_DIGITS ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return static_cast<pid_t>(std::stol(digits));
}

bool _process_gone(pid_t pid) {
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

InterruptCleanup::InterruptCleanup(const std::string& path) {
    armed.store(false);
    if (path.size() > aFILE_PATH_MAX)
        return;
    memcpy(interruptedPath, path.c_str(), path.size() + 1);
    armed.store(true);
    for (size_t i = 0; i < SIGNAL_COUNT; ++i) {
        if (sigaction(GUARDED_SIGNALS[i], nullptr, &previous[i]) != 0 ||
            (previous[i].sa_flags & SA_SIGINFO) != 0 || previous[i].sa_handler != SIG_DFL)
            continue;
        struct sigaction cleanup = {};
        cleanup.sa_handler = _on_interrupt;
        sigemptyset(&cleanup.sa_mask);
        for (int other : GUARDED_SIGNALS)
            sigaddset(&cleanup.sa_mask, other);
        installed[i] = sigaction(GUARDED_SIGNALS[i], &cleanup, nullptr) == 0;
    }
}

InterruptCleanup::~InterruptCleanup() {
    for (size_t i = 0; i < SIGNAL_COUNT; ++i)
        if (installed[i])
            sigaction(GUARDED_SIGNALS[i], &previous[i], nullptr);
    armed.store(false);
}
