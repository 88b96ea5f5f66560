#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// What one measured run of a program gave.
struct LaunchResult {
    int status = -1; // its exit status; -1 when it did not exit normally or did not start
    double seconds = 0;
    // From its last byte of standard output to its end: what it does after its last word.
    double quietSeconds = 0;
    long peakMemoryKiB = 0;
    std::string out;
    std::string err;
};

// Starts programs from a small process of its own, forked when the launcher is made: the kernel counts
// into a child's peak memory the memory of the process that started it, so programs whose peak memory
// is measured must not be started by the bench once it holds its devices, files and server. Make it
// first thing, before any thread runs.
class BenchLauncher {
public:
    BenchLauncher();
    ~BenchLauncher();
    BenchLauncher(const BenchLauncher&) = delete;
    BenchLauncher& operator=(const BenchLauncher&) = delete;

    // Runs the command (its program first), with this process's environment as it is now and the
    // "NAME=value" entries set over it; killed after timeoutMs.
    LaunchResult Run(const std::vector<std::string>& command, const std::vector<std::string>& environment,
                     int timeoutMs) const;

private:
    pid_t pid_ = -1;
    int socket_ = -1;
};
