#include "DeviceLock.h"

#include "SerialText.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const LOCK_DIRECTORY_ENV = "QV_LOCK_DIR";
const char* const SYSTEM_LOCK_DIRECTORY = "/run/lock";
// Any user may take a device's lock, whoever made its file first.
constexpr mode_t SHARED_MODE = 0666;
// Room for the holder's process id as text.
constexpr size_t HOLDER_TEXT_SIZE = 32;

bool _writable_directory(const char* path) {
    struct stat info {};
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode) && access(path, W_OK | X_OK) == 0;
}

// Opened without O_CREAT first: in a shared sticky directory the kernel may refuse O_CREAT on a file
// another user owns. A file others may not write is still good for locking, read-only.
int _open_lock_file(const std::string& path) {
    for (;;) {
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT) {
            if (fd < 0 && errno == EACCES)
                fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            return fd;
        }
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, SHARED_MODE);
        if (fd >= 0) {
            fchmod(fd, SHARED_MODE);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
}

// The process that wrote itself into the file when it took the lock; empty while it has not yet.
std::string _holder(int fd) {
    char text[HOLDER_TEXT_SIZE] = {};
    const ssize_t got = pread(fd, text, sizeof text - 1, 0);
    const long pid = got > 0 ? std::strtol(text, nullptr, 10) : 0;
    return pid > 0 ? "process " + std::to_string(pid) : "another process";
}

// A file opened read-only keeps the lock without naming its holder; a reader then says so.
void _write_holder(int fd) {
    const std::string text = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = pwrite(fd, text.data(), text.size(), 0);
    }
}

} // namespace

DeviceLock::~DeviceLock() {
    Release();
}

std::string DeviceLock::Directory() {
    const char* configured = std::getenv(LOCK_DIRECTORY_ENV);
    if (configured && *configured)
        return configured;
    if (_writable_directory(SYSTEM_LOCK_DIRECTORY))
        return SYSTEM_LOCK_DIRECTORY;
    const char* temporary = std::getenv("TMPDIR");
    return temporary && *temporary ? temporary : "/tmp";
}

std::string DeviceLock::PathFor(uint32_t serial) {
    return Directory() + "/qv-updater-" + SerialText(serial) + ".lock";
}

aErr DeviceLock::Take(uint32_t serial, std::string& cause) {
    const std::string path = PathFor(serial);
    const int fd = _open_lock_file(path);
    if (fd < 0) {
        const int error = errno;
        cause = "open " + path + ": " + std::strerror(error) + "; " + LOCK_DIRECTORY_ENV +
                " may name a directory every user of the updater can write";
        return aError_FromSystem(error);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        const bool busy = error == EWOULDBLOCK;
        cause = busy ? _holder(fd) + " holds " + path : "lock " + path + ": " + std::strerror(error);
        close(fd);
        return aError_FromSystem(busy ? EBUSY : error);
    }
    _write_holder(fd);
    held.push_back(fd);
    return aErrNone;
}

void DeviceLock::Release() {
    for (int fd : held)
        close(fd);
    held.clear();
}
