#include "LpcBootRomPty.h"

namespace qvsim {

// The boot ROM answers from within Receive and FinishWork, on the server's thread.
LpcBootRomPty::LpcBootRomPty(LpcIsp& isp, uint32_t bitsPerSecond)
    : isp_(isp),
      pty_(bitsPerSecond, {[this](const uint8_t* bytes, size_t count) { return Receive(bytes, count); },
                           [this] { isp_.FinishWork(); }}) {
    isp_.SetOutput([this](const std::string& text) {
        pty_.Answer(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    });
}

LpcBootRomPty::~LpcBootRomPty() {
    pty_.HangUp();
    isp_.SetOutput(nullptr);
}

SimPacedPty::Intake LpcBootRomPty::Receive(const uint8_t* bytes, size_t count) {
    const LpcIspIntake intake = isp_.Receive(bytes, count);
    return {intake.taken, intake.work};
}

} // namespace qvsim
