#pragma once

#include "LpcIsp.h"
#include "SimPacedPty.h"

#include <string>

namespace qvsim {

// Serves an LPC17xx boot ROM on a pseudo-terminal, the way its serial port looks to the host, paced like
// a UART at a line rate other than 0 (see SimPacedPty). Flash work holds the boot ROM up for its time
// whatever the rate: its answer comes only then, and what the host sends meanwhile waits in the
// terminal. While served, the boot ROM is fed through the terminal alone. Throws std::runtime_error when
// no terminal can be had; the destructor stops serving and closes the terminal. The boot ROM must
// outlive the server.
class LpcBootRomPty {
public:
    explicit LpcBootRomPty(LpcIsp& isp, uint32_t bitsPerSecond = 0);
    ~LpcBootRomPty();
    LpcBootRomPty(const LpcBootRomPty&) = delete;
    LpcBootRomPty& operator=(const LpcBootRomPty&) = delete;

    const std::string& SlavePath() const { return pty_.SlavePath(); }

private:
    SimPacedPty::Intake Receive(const uint8_t* bytes, size_t count);

    LpcIsp& isp_;
    SimPacedPty pty_;
};

} // namespace qvsim
