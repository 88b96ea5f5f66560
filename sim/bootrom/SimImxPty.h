#pragma once

#include "SimImxBootRom.h"
#include "SimPacedPty.h"

#include <string>
#include <vector>

namespace qvsim {

// Serves an i.MX boot ROM on a pseudo-terminal, as on its serial port, paced like a UART at a line rate
// other than 0 (see SimPacedPty): commands and their data come as a plain byte stream, each answer goes
// as the security word and then what the command answers (a status word, or the bytes read), with no
// report framing. HangUp() closes the terminal under the host, as a cable pulled out. Throws
// std::runtime_error when no terminal can be had. The boot ROM must outlive the adapter.
class SimImxPty {
public:
    explicit SimImxPty(SimImxBootRom& bootRom, uint32_t bitsPerSecond = 0);
    SimImxPty(const SimImxPty&) = delete;
    SimImxPty& operator=(const SimImxPty&) = delete;

    const std::string& SlavePath() const { return pty_.SlavePath(); }
    void HangUp() { pty_.HangUp(); }

private:
    SimPacedPty::Intake Receive(const uint8_t* bytes, size_t count);
    void DropNoise();

    SimImxBootRom& bootRom_;
    std::vector<uint8_t> command_;
    // Last: its thread feeds the members above.
    SimPacedPty pty_;
};

} // namespace qvsim
