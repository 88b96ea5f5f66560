#ifndef TESTS_E2E_RUNPROCESS_H
#define TESTS_E2E_RUNPROCESS_H

#include "aPause.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// The environment entry that cuts a child's protocol pauses to the least, for tests that count the
// rounds and attempts of a bound rather than wait it out.
inline const std::string SHORT_PAUSES = aPAUSE_PERCENT_ENV "=1";
// The entry that cuts a child's discovery windows to a tenth, still ample for a simulated device.
inline const std::string SHORT_WINDOWS = aPAUSE_PERCENT_ENV "=10";

struct ProcessResult {
    // The exit status, or -1 when the process did not exit normally (killed on time-out, crashed).
    int status = -1;
    // The signal that ended the process, or 0 when it exited.
    int signal = 0;
    bool timedOut = false;
    // The most memory the process held at once (resident set), in KiB. The kernel counts the memory of
    // this process that the child shared before it ran the program, so this is never below that.
    long peakMemoryKiB = 0;
    // When it started, when its standard output last gave bytes (its start when it gave none), and when
    // it was found ended.
    std::chrono::steady_clock::time_point startedAt;
    std::chrono::steady_clock::time_point lastOutputAt;
    std::chrono::steady_clock::time_point endedAt;
    std::string out;
    std::string err;
};

// Runs program with the arguments (argv[0] is the program path), standard input from /dev/null, and
// collects both output streams. A process still running after timeoutMs is killed. The program gets
// this process's environment with the "NAME=value" entries of environment set over it. started, when
// given, is called with the process's id as soon as it runs, before its output is collected (it must
// not wait for the process: hand the id to a thread that does).
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& arguments,
                         int timeoutMs = 30000, const std::vector<std::string>& environment = {},
                         const std::function<void(pid_t)>& started = {});

// A program running beside the test, started as RunProcess starts one but with its standard error left
// as the test's, and its standard output read line by line. Killed when the object goes, if it still runs.
class BackgroundProcess {
public:
    BackgroundProcess(const std::string& program, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // The next line it prints, without its end; nothing when its output ended or no line came in time.
    std::optional<std::string> ReadLine(std::chrono::milliseconds bound);
    // Sends the signal and waits for the process to end: its exit status, or -1 when it did not exit
    // normally in time (then the destructor kills it).
    int Stop(int signal, std::chrono::milliseconds bound);

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffered_;
};

#endif
