#pragma once

#include "SimIo.h"
#include "SimUartLine.h"

#include <ctime>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qvsim {

// A pseudo-terminal served as a device's serial port. The terminal is raw before anyone can open it, and
// the server keeps its own slave descriptor open, so that a host may open and close the port as often as
// it likes while the device keeps its state. At a line rate other than 0 each direction goes no faster
// than a UART at that many bits per second: the device is handed the host's bytes only once the line
// would have carried them, and its answers reach the host likewise. A device at work for a while takes
// nothing meanwhile, whatever the rate: what the host sends waits in the terminal, as behind a UART whose
// host waits for the answer. The device is called on the server's own thread, which it answers from.
// Throws std::runtime_error when no terminal can be had.
class SimPacedPty {
public:
    using Clock = SimUartLine::Clock;

    // What the device did with bytes its line carried: how many it took (the rest stays on the line), and
    // how long it is then at work, taking no more until its resume is called.
    struct Intake {
        size_t taken = 0;
        Clock::duration work = Clock::duration::zero();
    };
    struct Device {
        std::function<Intake(const uint8_t* bytes, size_t count)> receive;
        std::function<void()> resume;
    };

    SimPacedPty(uint32_t bitsPerSecond, Device device);
    ~SimPacedPty();
    SimPacedPty(const SimPacedPty&) = delete;
    SimPacedPty& operator=(const SimPacedPty&) = delete;

    const std::string& SlavePath() const { return slavePath_; }
    // From within the device's calls: the bytes go to the host over the line, after what went before.
    void Answer(const uint8_t* bytes, size_t count);
    // Stops serving and closes the terminal under the host, as a cable pulled out.
    void HangUp();

private:
    // Bytes on their way over the line, and when they have gone over it.
    struct Piece {
        Clock::time_point due;
        std::vector<uint8_t> bytes;
    };

    void Serve();
    bool Take();
    void Pass();
    std::optional<timespec> Sleep() const;

    Device device_;
    SimUartLine toDevice_;
    SimUartLine toHost_;
    size_t piece_;
    std::deque<Piece> received_;
    std::deque<Piece> answered_;
    // When the device's work under way is done.
    std::optional<Clock::time_point> workDone_;
    SimEvent stop_;
    // Before the path, which opening the terminal gives.
    SimFd master_;
    SimFd slave_;
    std::string slavePath_;
    std::thread thread_;
};

} // namespace qvsim
