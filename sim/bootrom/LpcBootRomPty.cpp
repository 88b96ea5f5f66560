#include "LpcBootRomPty.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace qvsim {

namespace {

constexpr size_t READ_CHUNK = 512;

} // namespace

LpcBootRomPty::LpcBootRomPty(LpcIsp& isp) : isp_(isp) {
    int master = -1;
    int slave = -1;
    char name[PATH_MAX];
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    master_.Reset(master);
    slave_.Reset(slave);
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    if (::tcsetattr(slave, TCSANOW, &raw) != 0)
        throw std::runtime_error("cannot make the terminal raw");
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    slavePath_ = name;
    isp_.SetOutput([this](const std::string& text) {
        SimIo_WriteAll(master_.Get(), SimFdKind::Terminal, reinterpret_cast<const uint8_t*>(text.data()),
                       text.size());
    });
    thread_ = std::thread([this] { Serve(); });
}

LpcBootRomPty::~LpcBootRomPty() {
    stop_.Signal();
    thread_.join();
    isp_.SetOutput(nullptr);
}

void LpcBootRomPty::Serve() {
    uint8_t buffer[READ_CHUNK];
    while (SimIo_WaitReadable(master_.Get(), stop_)) {
        const ssize_t got = ::read(master_.Get(), buffer, sizeof buffer);
        if (got > 0)
            isp_.Receive(buffer, static_cast<size_t>(got));
        else if (got < 0 && errno != EAGAIN && errno != EINTR)
            return;
    }
}

} // namespace qvsim
