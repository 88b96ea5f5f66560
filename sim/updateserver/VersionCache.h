#ifndef QV_UPDATESERVER_VERSIONCACHE_H
#define QV_UPDATESERVER_VERSIONCACHE_H

#include <map>
#include <mutex>
#include <string>
#include <tuple>

// The version texts of BIRD files, read once for each state of a file: a file replaced or written again
// (another inode, size or time of change) is read again. Reading a large build whole for its version at
// every question would make the server, not the program asking, the slow part of a download.
class VersionCache {
public:
    // The version of the file's info block; empty when it has none or cannot be read.
    std::string Version(const std::string& path);

private:
    // Inode, size, and the times of the last write and change in nanoseconds.
    using FileState = std::tuple<unsigned long, long long, long long, long long>;
    struct Entry {
        FileState state;
        std::string version;
    };

    std::mutex lock;
    std::map<std::string, Entry> entries;
};

#endif
