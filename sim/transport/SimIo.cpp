/*
 * Wraps POSIX descriptors. SimFd owns and closes one, and SimEvent is an eventfd that wakes poll.
 * SimIo_WriteAll pushes bytes through a non-blocking descriptor before a deadline,
 * SimIo_WaitReadable blocks until input arrives or the event fires, and SimIo_OpenRawPty makes a
 * raw pseudo-terminal pair.
 */
#include "SimIo.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace qvsim {

SimFd& SimFd::operator=(SimFd&& other) noexcept {
    // Releasing before Reset lets a self-move keep its descriptor instead of closing it.
    Reset(other.Release());
    return *this;
}

int SimFd::Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void SimFd::Reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

SimEvent::SimEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_.Get() < 0) {
        throw std::runtime_error("eventfd failed");
    }
}

void SimEvent::Signal() {
    uint64_t one = 1;
    // Adds 1 to the eventfd counter, which stays readable until Clear reads it.
    [[maybe_unused]] ssize_t written = ::write(fd_.Get(), &one, sizeof one);
}

void SimEvent::Clear() {
    uint64_t value;
    // Without EFD_SEMAPHORE one read returns the whole counter and zeroes it. On an unsignalled
    // event the read fails with EAGAIN, and that is ignored.
    [[maybe_unused]] ssize_t got = ::read(fd_.Get(), &value, sizeof value);
}

bool SimIo_WriteAll(int fd, SimFdKind kind, const uint8_t* bytes, size_t count,
                    std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (count > 0) {
        ssize_t written =
            kind == SimFdKind::Socket ? ::send(fd, bytes, count, MSG_NOSIGNAL) : ::write(fd, bytes, count);
        if (written > 0) {
            bytes += written;
            count -= static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A write of 0 bytes falls through to the wait, as EAGAIN does.
        if (written < 0 && errno != EAGAIN) {
            return false;
        }
        // What is left is recomputed on each pass, so all the waits together stay within wait. The
        // poll result is not checked, because the write is simply retried.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd target{fd, POLLOUT, 0};
        ::poll(&target, 1, static_cast<int>(left.count()));
    }
    return true;
}

bool SimIo_WaitReadable(int fd, const SimEvent& event) {
    pollfd targets[2] = {{fd, POLLIN, 0}, {event.Fd(), POLLIN, 0}};
    while (::poll(targets, 2, -1) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    // The event takes precedence: when both are ready this returns false, so the caller stops. A
    // hang-up or error on fd sets revents too.
    return targets[1].revents == 0 && targets[0].revents != 0;
}

std::string SimIo_OpenRawPty(SimFd& master, SimFd& slave) {
    int masterFd = -1;
    int slaveFd = -1;
    char name[PATH_MAX];
    if (::openpty(&masterFd, &slaveFd, name, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    SimFd newMaster(masterFd);
    SimFd newSlave(slaveFd);
    termios raw{};
    ::tcgetattr(slaveFd, &raw);
    ::cfmakeraw(&raw);
    // The slave is made raw before its path is returned, so no one holding the path can open it in
    // cooked mode.
    if (::tcsetattr(slaveFd, TCSANOW, &raw) != 0) {
        throw std::runtime_error("cannot make the terminal raw");
    }
    ::fcntl(masterFd, F_SETFL, ::fcntl(masterFd, F_GETFL) | O_NONBLOCK);
    ::fcntl(masterFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(slaveFd, F_SETFD, FD_CLOEXEC);
    // The outputs change only after every step succeeded. A throw earlier closes both new ends and
    // leaves the outputs as they were.
    master = std::move(newMaster);
    slave = std::move(newSlave);
    return name;
}

} // namespace qvsim
