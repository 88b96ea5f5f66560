/*
 * Gives each BIRD file's version, reading the file only when its stat state (inode, size,
 * modification and change times) differs from the one cached for its path.
 */
#include "VersionCache.h"

#include "BirdFile.h"

#include <stdexcept>
#include <sys/stat.h>

namespace {

std::string _read_version(const std::string& path) {
    try {
        // A file that fails verification or throws runtime_error gives an empty version, which is
        // cached like any other.
        return BirdFile::VerifyFile(path) ? BirdFile(path).GetVersion() : std::string();
    } catch (const std::runtime_error&) {
        return std::string();
    }
}

long long _nanoseconds(const timespec& time) {
    return static_cast<long long>(time.tv_sec) * 1000000000LL + time.tv_nsec;
}

} // namespace

std::string VersionCache::Version(const std::string& path) {
    struct stat status {};
    // A file that cannot be stat'ed gives an empty version and leaves the cache untouched.
    if (stat(path.c_str(), &status) != 0)
        return std::string();
    const FileState state{status.st_ino, status.st_size, _nanoseconds(status.st_mtim),
                          _nanoseconds(status.st_ctim)};
    std::lock_guard<std::mutex> guard(lock);
    auto found = entries.find(path);
    if (found == entries.end() || found->second.state != state)
        found = entries.insert_or_assign(path, Entry{state, _read_version(path)}).first;
    return found->second.version;
}
