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

// A file a signal removes, among a few that threads write side by side: the slot it was armed in, or -1
// when its path is too long to keep or every slot is taken (the next run then removes it as stale).
int Interruption_ArmFile(const std::string& path);
void Interruption_DisarmFile(int slot);

// While it lives, an interrupt prints "Interrupted while DOING" and, when given, ": WHAT IT LEAVES".
// Nested notices replace the outer one until they end. Notices are the run's own: a thread working on
// one part of it (one device of several) keeps its notices to itself under InterruptNoticesHeld.
class InterruptNotice {
public:
    InterruptNotice(const std::string& doing, const std::string& leaves = "");
    ~InterruptNotice();
    InterruptNotice(const InterruptNotice&) = delete;
    InterruptNotice& operator=(const InterruptNotice&) = delete;

private:
    bool published;
    std::string outer;
};

// While it lives, the calling thread's notices are not published; the run's notice says what an
// interrupt leaves of all its parts.
class InterruptNoticesHeld {
public:
    InterruptNoticesHeld();
    ~InterruptNoticesHeld();
    InterruptNoticesHeld(const InterruptNoticesHeld&) = delete;
    InterruptNoticesHeld& operator=(const InterruptNoticesHeld&) = delete;

private:
    bool outer;
};

#endif
