#pragma once

#include "SimImxBootRom.h"
#include "SimIo.h"
#include "SimUartLine.h"

#include <ctime>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qvsim {

// Serves an i.MX boot ROM on a pseudo-terminal, as on its serial port: commands and their data come
// as a plain byte stream, each answer goes as the security word and then what the command answers
// (a status word, or the bytes read), with no report framing. The terminal is raw before anyone can
// open it, and the simulator keeps its own slave descriptor open, so the host may open the port as
// often as it likes. At a line rate other than 0 each direction goes no faster than a UART at that
// many bits per second: the boot ROM sees the host's bytes only once the line would have carried them,
// and its answers reach the host likewise. HangUp() closes the terminal under the host, as a cable
// pulled out. Throws std::runtime_error when no terminal can be had. The boot ROM must outlive the
// adapter.
class SimImxPty {
public:
    explicit SimImxPty(SimImxBootRom& bootRom, uint32_t bitsPerSecond = 0);
    ~SimImxPty();
    SimImxPty(const SimImxPty&) = delete;
    SimImxPty& operator=(const SimImxPty&) = delete;

    const std::string& SlavePath() const { return slavePath_; }
    void HangUp();

private:
    // Bytes on their way over the line, and when they have gone over it.
    struct Piece {
        SimUartLine::Clock::time_point due;
        std::vector<uint8_t> bytes;
    };

    void Serve();
    bool Take();
    void Pass();
    std::optional<timespec> Sleep() const;
    void Receive(const uint8_t* bytes, size_t count);
    void DropNoise();

    SimImxBootRom& bootRom_;
    SimUartLine toRom_;
    SimUartLine toHost_;
    size_t piece_;
    std::deque<Piece> received_;
    std::deque<Piece> answered_;
    // Before the path, which opening the terminal gives.
    SimFd master_;
    SimFd slave_;
    std::string slavePath_;
    SimEvent stop_;
    std::vector<uint8_t> command_;
    std::thread thread_;
};

} // namespace qvsim
