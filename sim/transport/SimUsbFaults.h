#pragma once

#include <mutex>

namespace qvsim {

enum class SimUsbDirection { Out, In };

// The fault switches of a device's bulk endpoints. Each count is how many transfers from now on
// the fault still hits (ALWAYS: until cleared); a transfer takes a fault when the host submits it.
// Tests flip them from their own thread while the bus serves, so every operation locks.
class SimUsbFaults {
public:
    static constexpr unsigned ALWAYS = ~0u;

    // The transfers stall. A stall halts the endpoint: every later transfer on it stalls too until
    // the host clears the halt, as on a real device.
    void StallNext(SimUsbDirection direction, unsigned count = 1);
    // The transfers end with an I/O error and carry no data.
    void FailNext(SimUsbDirection direction, unsigned count = 1);
    void Clear();

    // Consumes the switch that hits one transfer: 0, -EPIPE (stall) or -EPROTO (I/O error).
    int TakeTransferFault(SimUsbDirection direction);

private:
    struct Counts {
        unsigned stalls = 0;
        unsigned failures = 0;
    };
    Counts& Of(SimUsbDirection direction) { return direction == SimUsbDirection::In ? in_ : out_; }

    std::mutex mutex_;
    Counts out_;
    Counts in_;
};

} // namespace qvsim
