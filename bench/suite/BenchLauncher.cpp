/*
 * Runs programs for the bench from a child forked when the launcher is made, talking to it over a
 * Unix stream socket pair. Run packs the time-out, the environment and the command into one
 * message of length-prefixed words; the child's serving loop unpacks it, runs it through
 * RunProcess and sends back six words, which Run parses into a LaunchResult. Each Run sends one
 * request and reads its answer before returning. The destructor closes the parent's end, which
 * ends the child's loop, then reaps the child.
 */
#include "BenchLauncher.h"

#include "RunProcess.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// The process's environment, copied entry by entry into each request.
extern char** environ;

namespace {

using Words = std::vector<std::string>;

// Loops because write may take fewer bytes than asked; a zero or failed write returns false.
bool _writeAll(int fd, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t count = write(fd, bytes, size);
        if (count <= 0) {
            return false;
        }
        bytes += count;
        size -= size_t(count);
    }
    return true;
}

// A read of zero means the other end closed, so a message cut short returns false.
bool _readAll(int fd, void* data, size_t size) {
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t count = read(fd, bytes, size);
        if (count <= 0) {
            return false;
        }
        bytes += count;
        size -= size_t(count);
    }
    return true;
}

// A message: the number of words, then each word's length and bytes.
bool _send(int fd, const Words& words) {
    // Counts and lengths go as raw uint32_t in host byte order; both ends are this same machine.
    const uint32_t count = uint32_t(words.size());
    bool ok = _writeAll(fd, &count, sizeof count);
    for (const std::string& word : words) {
        const uint32_t length = uint32_t(word.size());
        // Once a write fails, the && stops any further writes.
        ok = ok && _writeAll(fd, &length, sizeof length) && _writeAll(fd, word.data(), length);
    }
    return ok;
}

bool _receive(int fd, Words& words) {
    uint32_t count = 0;
    if (!_readAll(fd, &count, sizeof count)) {
        return false;
    }
    // Makes count empty words first, then fills each from its length and bytes.
    words.assign(count, {});
    for (std::string& word : words) {
        uint32_t length = 0;
        if (!_readAll(fd, &length, sizeof length)) {
            return false;
        }
        word.resize(length);
        if (!_readAll(fd, word.data(), length)) {
            return false;
        }
    }
    return true;
}

double _seconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// The launcher's side: a request is the time-out, the number of environment entries, the entries and
// the command; the answer is the result's fields.
[[noreturn]] void _serve(int fd) {
    Words request;
    // Ends when the parent closes its end or a request is too short to hold a time-out, a count
    // and a program.
    while (_receive(fd, request) && request.size() >= 3) {
        const int timeoutMs = atoi(request[0].c_str());
        const size_t entries = size_t(atol(request[1].c_str()));
        // For {"5000","2","A=1","B=2","prog","x"}: entries is 2, the environment is words 2 and 3,
        // the program word 4 and the arguments from word 5.
        const Words environment(request.begin() + 2, request.begin() + 2 + long(entries));
        const Words arguments(request.begin() + 3 + long(entries), request.end());
        ProcessResult run;
        try {
            run = RunProcess(request[2 + entries], arguments, timeoutMs, environment);
        } catch (const std::exception& error) {
            // An exception from RunProcess is answered with its message as standard error instead
            // of ending the launcher.
            run.err = error.what();
        }
        // The order of these six words is the order Run reads them back in.
        const Words answer = {std::to_string(run.status),
                              std::to_string(_seconds(run.endedAt - run.startedAt)),
                              std::to_string(_seconds(run.endedAt - run.lastOutputAt)),
                              std::to_string(run.peakMemoryKiB),
                              run.out,
                              run.err};
        if (!_send(fd, answer)) {
            break;
        }
    }
    // _exit leaves the forked copy without running the parent's atexit handlers or static
    // destructors.
    _exit(0);
}

} // namespace

BenchLauncher::BenchLauncher() {
    int sockets[2];
    // SOCK_CLOEXEC keeps the socket out of the programs the launcher execs.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        throw std::runtime_error("no socket pair for the launcher");
    }
    pid_ = fork();
    // The child keeps only its own end and never returns from _serve.
    if (pid_ == 0) {
        close(sockets[0]);
        _serve(sockets[1]);
    }
    // The parent drops the child's end, so the child's exit shows as end of file; this also
    // happens before a failed fork is reported.
    close(sockets[1]);
    socket_ = sockets[0];
    if (pid_ < 0) {
        throw std::runtime_error("cannot fork the launcher");
    }
}

BenchLauncher::~BenchLauncher() {
    close(socket_);
    // Closing the socket makes the child's receive fail, so it exits and waitpid can reap it.
    waitpid(pid_, nullptr, 0);
}

LaunchResult BenchLauncher::Run(const std::vector<std::string>& command,
                                const std::vector<std::string>& environment, int timeoutMs) const {
    // The launcher's own environment is this one as it was at the fork; what was set since goes along.
    Words entries;
    // The environment as it is now goes first, then the caller's entries after it.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        entries.push_back(*entry);
    }
    entries.insert(entries.end(), environment.begin(), environment.end());
    Words request = {std::to_string(timeoutMs), std::to_string(entries.size())};
    request.insert(request.end(), entries.begin(), entries.end());
    request.insert(request.end(), command.begin(), command.end());
    Words answer;
    LaunchResult result;
    // An empty command is never sent; a failed exchange or an answer of other than six words
    // leaves status at -1.
    if (command.empty() || !_send(socket_, request) || !_receive(socket_, answer) || answer.size() != 6) {
        result.err = "the launcher did not answer";
        return result;
    }
    // The fields are parsed back from the decimal text std::to_string produced.
    result.status = atoi(answer[0].c_str());
    result.seconds = atof(answer[1].c_str());
    result.quietSeconds = atof(answer[2].c_str());
    result.peakMemoryKiB = atol(answer[3].c_str());
    result.out = answer[4];
    result.err = answer[5];
    return result;
}
