#pragma once

#include "LpcIsp.h"
#include "SimIo.h"
#include "SimUartLine.h"

#include <ctime>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qvsim {

// Serves a boot ROM on a pseudo-terminal, the way its serial port looks to the host. The terminal is
// raw before anyone can open it, and the server keeps its own slave descriptor open so that a host may
// open and close the port as often as it likes while the boot ROM keeps its state. At a line rate other
// than 0 each direction goes no faster than a UART at that many bits per second: the boot ROM sees the
// host's bytes only once the line would have carried them, and its answers reach the host likewise.
// Flash work holds the boot ROM up for its time whatever the rate: its answer comes only then, and what
// the host sends meanwhile waits in the terminal.
// While served, the boot ROM is fed through the terminal alone. Throws std::runtime_error when no
// terminal can be had; the destructor stops the thread and closes the terminal. The boot ROM must
// outlive the server.
class LpcBootRomPty {
public:
    explicit LpcBootRomPty(LpcIsp& isp, uint32_t bitsPerSecond = 0);
    ~LpcBootRomPty();
    LpcBootRomPty(const LpcBootRomPty&) = delete;
    LpcBootRomPty& operator=(const LpcBootRomPty&) = delete;

    const std::string& SlavePath() const { return slavePath_; }

private:
    // Bytes on their way over the line, and when they have gone over it.
    struct Piece {
        SimUartLine::Clock::time_point due;
        std::vector<uint8_t> bytes;
    };

    void Serve();
    bool Take();
    void Answer(const std::string& text);
    void Pass();
    std::optional<timespec> Sleep() const;

    LpcIsp& isp_;
    SimUartLine toRom_;
    SimUartLine toHost_;
    size_t piece_;
    std::deque<Piece> received_;
    std::deque<Piece> answered_;
    // When the flash work under way is done.
    std::optional<SimUartLine::Clock::time_point> workDone_;
    SimEvent stop_;
    SimFd master_;
    SimFd slave_;
    std::string slavePath_;
    std::thread thread_;
};

} // namespace qvsim
