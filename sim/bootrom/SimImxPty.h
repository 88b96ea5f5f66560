#pragma once

#include "SimImxBootRom.h"
#include "SimIo.h"

#include <string>
#include <thread>
#include <vector>

namespace qvsim {

// Serves an i.MX boot ROM on a pseudo-terminal, as on its serial port: commands and file data come
// as a plain byte stream, each answer goes as the security word and then the status or data word.
// The terminal is raw before anyone can open it, and the simulator keeps its own slave descriptor
// open, so the host may open the port as often as it likes. HangUp() closes the terminal under the
// host, as a cable pulled out. Throws std::runtime_error when no terminal can be had. The boot ROM
// must outlive the adapter.
class SimImxPty {
public:
    explicit SimImxPty(SimImxBootRom& bootRom);
    ~SimImxPty();
    SimImxPty(const SimImxPty&) = delete;
    SimImxPty& operator=(const SimImxPty&) = delete;

    const std::string& SlavePath() const { return slavePath_; }
    void HangUp();

private:
    void Serve();
    void Receive(const uint8_t* bytes, size_t count);
    void DropNoise();

    SimImxBootRom& bootRom_;
    // Before the path, which opening the terminal gives.
    SimFd master_;
    SimFd slave_;
    std::string slavePath_;
    SimEvent stop_;
    std::vector<uint8_t> command_;
    std::thread thread_;
};

} // namespace qvsim
