/*
 * Builds a device whose replies replay a fuzz input. The constructor routes each listed command to
 * Answer. Run parses the input from byte 1 into the script deque under the mutex, connects a fresh
 * Module to the served device, and hands byte 0 to the exchange. Answer, called for each request,
 * pops replies, prefixes each with _header, keeps going while the more bit is set, and adds a
 * refusal once the deque is empty.
 */
#include "ScriptedDevice.h"

#include "FuzzSupport.h"
#include "aUEI.h"

#include <algorithm>

namespace {

constexpr uint8_t SLOT_COMMAND = 4;
constexpr uint8_t FACTORY_COMMAND = 94;
constexpr uint8_t SLOT_ERROR = 0x80;
constexpr uint8_t FACTORY_SELECTOR_MASK = 0x0F;
constexpr uint8_t FACTORY_ERROR = 0x80;
constexpr uint8_t REFUSAL_CODE = aErrIO;

// The bytes that make a reply the answer to the request: for a store slot its operation with the store
// and slot or the handle, for factory data the selector, for a UEI the option and index as replies
// carry them.
std::vector<uint8_t> _header(const qvsim::SimPacket& request, bool error) {
    const uint8_t* data = request.data.data();
    if (data[0] == SLOT_COMMAND) {
        const uint8_t operation = data[1];
        // Operations 1 to 4 echo four bytes and the others three, never more than the request
        // holds: a 3-byte request with operation 2 echoes 3.
        const size_t length = std::min<size_t>(request.length, operation >= 1 && operation <= 4 ? 4 : 3);
        std::vector<uint8_t> header(data, data + length);
        header[1] |= error ? SLOT_ERROR : 0;
        return header;
    }
    if (data[0] == FACTORY_COMMAND)
        return {FACTORY_COMMAND,
                static_cast<uint8_t>((data[1] & FACTORY_SELECTOR_MASK) | (error ? FACTORY_ERROR : 0))};
    // The reply carries the ack bit only when the request set the option; the index keeps its bits
    // and gains the error flag on an error reply.
    const uint8_t option = data[1] & aUEI_OPTION_MASK;
    return {data[0], static_cast<uint8_t>((data[1] & aUEI_OPTION_SET) ? option | aUEI_OPTION_ACK : option),
            static_cast<uint8_t>((data[2] & aUEI_INDEX_MASK) | (error ? aUEI_INDEX_ERROR : 0))};
}

// A store-slot reply no longer than its handle request is no answer at all.
size_t _least_tail(const qvsim::SimPacket& request) {
    return request.data[0] == SLOT_COMMAND ? 1 : 0;
}

} // namespace

ScriptedDevice::ScriptedDevice(const std::vector<uint8_t>& commands) {
    for (uint8_t command : commands)
        served.device.RegisterCommand(command,
                                      [this](const qvsim::SimPacket& request, qvsim::SimReplies& replies) {
                                          Answer(request, replies);
                                      });
}

void ScriptedDevice::Run(const uint8_t* data, size_t size, const Exchange& exchange) {
    if (size == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        script.clear();
        // Parsing starts after the choice byte; each record needs its control and length bytes, so
        // a single byte left at the end is dropped.
        for (size_t at = 1; at + 2 <= size;) {
            Reply reply{(data[at] & 1) != 0, (data[at] & 2) != 0, {}};
            // A length past the end is cut to what is left: 5 bytes after the pair and a length
            // byte of 200 give a 5-byte reply.
            const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
            reply.bytes.assign(data + at + 2, data + at + 2 + length);
            script.push_back(reply);
            at += 2 + length;
        }
    }
    Korvalen::Quorvanta::Module module(served.device.Identity().moduleAddress, uint8_t{0});
    FuzzCheck(module.setConfig(DirectConfig()) == aErrNone &&
                  module.connectFromSpec(served.Spec()) == aErrNone,
              "the scripted device takes a connection");
    exchange(data[0], module);
}

void ScriptedDevice::Answer(const qvsim::SimPacket& request, qvsim::SimReplies& replies) {
    std::lock_guard<std::mutex> lock(mutex);
    bool more = !script.empty();
    while (more) {
        Reply reply = std::move(script.front());
        script.pop_front();
        std::vector<uint8_t> packet = _header(request, reply.error);
        const size_t room = qvsim::PACKET_DATA_MAX - packet.size();
        // The tail is the scripted bytes, capped by the room left after the header but never below
        // _least_tail; the resize pads an empty store-slot reply with one zero byte.
        const size_t tail = std::max(_least_tail(request), std::min(reply.bytes.size(), room));
        reply.bytes.resize(std::max(tail, reply.bytes.size()));
        packet.insert(packet.end(), reply.bytes.begin(), reply.bytes.begin() + static_cast<long>(tail));
        replies.Add(packet);
        more = reply.more && !script.empty();
    }
    // The refusal also goes out in the same batch as the last scripted reply, when that reply
    // emptied the script.
    if (script.empty()) {
        std::vector<uint8_t> refusal = _header(request, true);
        refusal.push_back(REFUSAL_CODE);
        replies.Add(refusal);
    }
}
