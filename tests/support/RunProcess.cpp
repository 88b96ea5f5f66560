/*
 * Starts a program with posix_spawn, giving it this process's environment with chosen entries set
 * over it. RunProcess runs the program to its end under a deadline and collects both output
 * streams through pipes. BackgroundProcess keeps it running while the test reads its standard
 * output one line at a time. Both go through _spawn. The parent closes its copies of the pipe
 * write ends at once, so its reads see end of file when the child's side closes.
 */
#include "RunProcess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

void _close(int& fd) {
    if (fd >= 0)
        close(fd);
    // Marks the descriptor closed, so a second call does nothing.
    fd = -1;
}

// The name part of a "NAME=value" entry, with its '='.
std::string _entry_name(const std::string& entry) {
    // For example, "PATH=/bin" gives "PATH=". An entry with no '=' gives the empty string, since
    // npos + 1 wraps to 0, so all such entries match one another.
    return entry.substr(0, entry.find('=') + 1);
}

// This process's environment with the entries set over it, as owned strings.
std::vector<std::string> _child_environment(const std::vector<std::string>& entries) {
    std::vector<std::string> environment;
    for (char** inherited = environ; *inherited != nullptr; ++inherited) {
        const std::string entry = *inherited;
        if (std::none_of(entries.begin(), entries.end(),
                         [&](const std::string& set) { return _entry_name(set) == _entry_name(entry); }))
            environment.push_back(entry);
    }
    // Set entries go after the inherited ones that survive. With A=1 and B=2 inherited and {"A=9"}
    // set, the result is B=2, A=9.
    environment.insert(environment.end(), entries.begin(), entries.end());
    return environment;
}

std::vector<char*> _pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& text : strings)
        pointers.push_back(text.data());
    // The pointers refer into strings, which must outlive them and must not grow meanwhile. The
    // trailing null ends the list, as argv and envp require.
    pointers.push_back(nullptr);
    return pointers;
}

// Starts program with standard input from /dev/null, standard output and error on out and err (-1: this
// process's own), and this process's environment with the entries set over it.
pid_t _spawn(const std::string& program, const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment, int out, int err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    if (err >= 0)
        posix_spawn_file_actions_adddup2(&actions, err, 2);

    std::vector<std::string> words = {program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = _pointers(words);
    std::vector<std::string> entries = _child_environment(environment);
    std::vector<char*> envp = _pointers(entries);

    pid_t pid;
    // posix_spawn takes program as a path and does no PATH search. argv and envp point into words
    // and entries, which stay alive until it returns.
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

} // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& arguments, int timeoutMs,
                         const std::vector<std::string>& environment,
                         const std::function<void(pid_t)>& started) {
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    ProcessResult result;
    result.startedAt = std::chrono::steady_clock::now();
    result.lastOutputAt = result.startedAt;
    pid_t pid = _spawn(program, arguments, environment, outPipe[1], errPipe[1]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        throw std::runtime_error("cannot start " + program);
    }
    if (started)
        started(pid);

    int fds[2] = {outPipe[0], errPipe[0]};
    std::string* sinks[2] = {&result.out, &result.err};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (fds[0] >= 0 || fds[1] >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            // The loop stops at once after SIGKILL, and wait4 below reaps the killed child, which
            // then reports status -1 and signal 9.
            kill(pid, SIGKILL);
            break;
        }
        // poll skips entries whose descriptor is negative, so a stream already at end of file
        // stays in the array without being watched.
        pollfd polls[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        // A failed poll, such as one cut short by a signal, is retried with the time left
        // recomputed from the same deadline.
        if (poll(polls, 2, static_cast<int>(left.count())) < 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0 || polls[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t count = read(fds[i], buffer, sizeof(buffer));
            if (count < 0 && errno == EINTR)
                continue;
            // A read of 0 (end of file) or a failure other than EINTR closes that stream. Only
            // standard output moves lastOutputAt.
            if (count > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(count));
                if (i == 0)
                    result.lastOutputAt = std::chrono::steady_clock::now();
            } else
                _close(fds[i]);
        }
    }
    _close(fds[0]);
    _close(fds[1]);

    int status = 0;
    rusage usage{};
    // Blocks until the child has ended, even when both streams closed earlier. ru_maxrss is
    // reported in KiB on Linux.
    wait4(pid, &status, 0, &usage);
    result.endedAt = std::chrono::steady_clock::now();
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.peakMemoryKiB = usage.ru_maxrss;
    return result;
}

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& arguments,
                                     const std::vector<std::string>& environment) {
    int outPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = _spawn(program, arguments, environment, outPipe[1], -1);
    close(outPipe[1]);
    out_ = outPipe[0];
    if (pid_ < 0) {
        _close(out_);
        throw std::runtime_error("cannot start " + program);
    }
}

BackgroundProcess::~BackgroundProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    _close(out_);
}

std::optional<std::string> BackgroundProcess::ReadLine(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The deadline covers the whole call, however many reads it takes. A line already buffered by
    // an earlier read is returned without waiting.
    while (buffered_.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd target{out_, POLLIN, 0};
        if (out_ < 0 || left.count() <= 0 || poll(&target, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        char buffer[256];
        const ssize_t count = read(out_, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        // At end of file or on a read error, nothing is returned and any partial line stays in
        // buffered_.
        if (count <= 0)
            return std::nullopt;
        buffered_.append(buffer, static_cast<size_t>(count));
    }
    const size_t end = buffered_.find('\n');
    std::string line = buffered_.substr(0, end);
    // Erasing through the newline keeps any further lines from the same read: "ab\ncd" returns
    // "ab" and keeps "cd".
    buffered_.erase(0, end + 1);
    return line;
}

int BackgroundProcess::Stop(int signal, std::chrono::milliseconds bound) {
    // The pidfd is opened before the signal so that it refers to this still-unreaped child, and it
    // becomes readable when the child ends. If pidfd_open fails, exited is negative, nothing is
    // waited for, and -1 comes back.
    const int exited = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    kill(pid_, signal);
    pollfd target{exited, POLLIN, 0};
    int status = 0;
    const bool ended = exited >= 0 && poll(&target, 1, static_cast<int>(bound.count())) > 0 &&
                       waitpid(pid_, &status, WNOHANG) == pid_;
    if (exited >= 0)
        close(exited);
    if (!ended)
        return -1;
    // Only a reaped child clears pid_, so the destructor never signals a pid that may have been
    // reused. A child ended by a signal is reaped here too, but returns -1.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
