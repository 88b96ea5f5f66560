#include "Interruption.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int GUARDED_SIGNALS[] = {SIGINT, SIGTERM};
constexpr size_t PATH_SIZE = 4097;
constexpr size_t NOTICE_SIZE = 512;
// Files written at once: one per device being worked on, with room to spare.
constexpr size_t FILE_SLOTS = 32;

// The handler reads only what is complete: a path or a notice is written before the flag or the slot
// that points at it is published. A file slot is free, taken by the thread writing its path, or armed.
enum FileSlotState : int { SLOT_FREE = 0, SLOT_WRITING = 1, SLOT_ARMED = 2 };
char armedPaths[FILE_SLOTS][PATH_SIZE];
std::atomic<int> fileSlots[FILE_SLOTS];
// Two buffers, so that a new notice is written into the one the handler is not pointed at.
char notices[2][NOTICE_SIZE];
std::atomic<int> noticeSlot{-1};
std::string currentNotice;
thread_local bool noticesHeld = false;
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the flags");

void _publish(const std::string& text) {
    currentNotice = text;
    if (text.empty()) {
        noticeSlot.store(-1);
        return;
    }
    const int slot = noticeSlot.load() == 0 ? 1 : 0;
    const size_t length = std::min(text.size(), NOTICE_SIZE - 1);
    std::memcpy(notices[slot], text.data(), length);
    notices[slot][length] = '\0';
    noticeSlot.store(slot);
}

void _write_all(const char* text, size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(STDERR_FILENO, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= static_cast<size_t>(written);
    }
}

void _on_signal(int signal) {
    for (size_t slot = 0; slot < FILE_SLOTS; ++slot)
        if (fileSlots[slot].load() == SLOT_ARMED)
            unlink(armedPaths[slot]);
    const int slot = noticeSlot.load();
    if (slot >= 0) {
        // A progress bar may hold the terminal's line: the notice starts one of its own.
        _write_all("\n", 1);
        _write_all(notices[slot], std::strlen(notices[slot]));
        _write_all("\n", 1);
    }
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    // Still blocked inside the handler: delivered, and fatal, as soon as the handler returns.
    raise(signal);
}

} // namespace

bool Interruption_Take(int signal, struct sigaction& previous) {
    if (sigaction(signal, nullptr, &previous) != 0 || (previous.sa_flags & SA_SIGINFO) != 0 ||
        previous.sa_handler != SIG_DFL)
        return false;
    struct sigaction handler = {};
    handler.sa_handler = _on_signal;
    sigemptyset(&handler.sa_mask);
    for (int other : GUARDED_SIGNALS)
        sigaddset(&handler.sa_mask, other);
    return sigaction(signal, &handler, nullptr) == 0;
}

void Interruption_Guard() {
    for (int signal : GUARDED_SIGNALS) {
        struct sigaction previous = {};
        Interruption_Take(signal, previous);
    }
}

int Interruption_ArmFile(const std::string& path) {
    if (path.size() >= PATH_SIZE)
        return -1;
    for (size_t slot = 0; slot < FILE_SLOTS; ++slot) {
        int free = SLOT_FREE;
        if (!fileSlots[slot].compare_exchange_strong(free, SLOT_WRITING))
            continue;
        std::memcpy(armedPaths[slot], path.c_str(), path.size() + 1);
        fileSlots[slot].store(SLOT_ARMED);
        return static_cast<int>(slot);
    }
    return -1;
}

void Interruption_DisarmFile(int slot) {
    if (slot >= 0 && static_cast<size_t>(slot) < FILE_SLOTS)
        fileSlots[slot].store(SLOT_FREE);
}

InterruptNotice::InterruptNotice(const std::string& doing, const std::string& leaves)
    : published(!noticesHeld), outer(published ? currentNotice : "") {
    if (published)
        _publish("Interrupted while " + doing + (leaves.empty() ? "" : ": " + leaves));
}

InterruptNotice::~InterruptNotice() {
    if (published)
        _publish(outer);
}

InterruptNoticesHeld::InterruptNoticesHeld() : outer(noticesHeld) {
    noticesHeld = true;
}

InterruptNoticesHeld::~InterruptNoticesHeld() {
    noticesHeld = outer;
}
