#ifndef QV_FUZZ_SCRIPTEDDEVICE_H
#define QV_FUZZ_SCRIPTEDDEVICE_H

#include "Module.h"
#include "ServedDevice.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

// A device on 127.0.0.1 whose answers to the requests of some commands come from a fuzz input. The
// input is a list of reply packets, each a control byte (bit 0: an error reply; bit 1: another packet
// follows for the same request), a length byte and that many bytes. The device builds each reply from
// the request's own header, so that the library takes it for the answer it waits for, and puts the
// scripted bytes after it. Once the script is used up every request is refused (aErrIO), so that no
// exchange waits out its time.
class ScriptedDevice {
public:
    explicit ScriptedDevice(const std::vector<uint8_t>& commands);

    using Exchange = std::function<void(uint8_t choice, Korvalen::Quorvanta::Module& module)>;

    // Runs one input: the device answers from all but its first byte, which goes to the exchange with a
    // module freshly connected to the device. A fresh connection for every input keeps the replies of
    // one input from reaching the next. An empty input exchanges nothing.
    void Run(const uint8_t* data, size_t size, const Exchange& exchange);

private:
    struct Reply {
        bool error;
        bool more;
        std::vector<uint8_t> bytes;
    };

    void Answer(const qvsim::SimPacket& request, qvsim::SimReplies& replies);

    ServedDevice served;
    std::mutex mutex;
    std::deque<Reply> script;
};

#endif
