#ifndef UPDATER_INTERRUPTION_H
#define UPDATER_INTERRUPTION_H

#include <csignal>
#include <string>

// What SIGINT and SIGTERM do to a run: remove the temporary file being written, if any, say what the run
// was doing and what that leaves behind, then end the process as the signal would have (status 130 or
// 143 to the shell). The handler writes only what was prepared before it could run.

// Hands the signal (SIGINT or SIGTERM) to the handler when it is at its default, keeping what it was in
// previous; true when it did. A signal the process ignores or handles otherwise stays so.
bool Interruption_Take(int signal, struct sigaction& previous);
// Takes both for the rest of the run.
void Interruption_Guard();

// The file a signal removes, one at a time; false when its path is too long to keep.
bool Interruption_ArmFile(const std::string& path);
void Interruption_DisarmFile();

// While it lives, an interrupt prints "Interrupted while DOING" and, when given, ": WHAT IT LEAVES".
// Nested notices replace the outer one until they end.
class InterruptNotice {
public:
    InterruptNotice(const std::string& doing, const std::string& leaves = "");
    ~InterruptNotice();
    InterruptNotice(const InterruptNotice&) = delete;
    InterruptNotice& operator=(const InterruptNotice&) = delete;

private:
    std::string outer;
};

#endif
