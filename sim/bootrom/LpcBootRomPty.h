#pragma once

#include "LpcIsp.h"
#include "SimIo.h"

#include <string>
#include <thread>

namespace qvsim {

// Serves a boot ROM on a pseudo-terminal, the way its serial port looks to the host. The terminal is
// raw before anyone can open it, and the server keeps its own slave descriptor open so that a host may
// open and close the port as often as it likes while the boot ROM keeps its state. Throws
// std::runtime_error when no terminal can be had; the destructor stops the thread and closes the
// terminal. The boot ROM must outlive the server.
class LpcBootRomPty {
public:
    explicit LpcBootRomPty(LpcIsp& isp);
    ~LpcBootRomPty();
    LpcBootRomPty(const LpcBootRomPty&) = delete;
    LpcBootRomPty& operator=(const LpcBootRomPty&) = delete;

    const std::string& SlavePath() const { return slavePath_; }

private:
    void Serve();

    LpcIsp& isp_;
    SimEvent stop_;
    SimFd master_;
    SimFd slave_;
    std::string slavePath_;
    std::thread thread_;
};

} // namespace qvsim
