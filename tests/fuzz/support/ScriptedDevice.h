#ifndef QV_FUZZ_SCRIPTEDDEVICE_H
#define QV_FUZZ_SCRIPTEDDEVICE_H

#include "Module.h"
#include "SimDevice.h"
#include "SimTcpServer.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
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

    // A module freshly connected to the device, answering from data until it goes; a fresh connection
    // for every input keeps the replies of one input from reaching the next.
    std::unique_ptr<Korvalen::Quorvanta::Module> Connect(const uint8_t* data, size_t size);

private:
    struct Reply {
        bool error;
        bool more;
        std::vector<uint8_t> bytes;
    };

    void Answer(const qvsim::SimPacket& request, qvsim::SimReplies& replies);

    qvsim::SimDevice device;
    qvsim::SimTcpServer server;
    std::mutex mutex;
    std::deque<Reply> script;
};

#endif
