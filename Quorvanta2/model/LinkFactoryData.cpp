/*
 * Reads and writes a device's factory data using command 94 packets, where the second byte holds
 * the selector in its low four bits plus flag bits. Each request is sent and paired with one reply
 * whose second byte names the same selector, with the error bit set when the device refuses. A
 * transfer's first request carries FACTORY_FIRST. Data moves in pieces of up to two bytes less
 * than a packet's data. A transfer that ends without error is closed by a packet giving the byte
 * count.
 */
#include "Link.h"

#include "LinkImpl.h"

#include <algorithm>
#include <cstring>

namespace Korvalen {
namespace Quorvanta {

namespace {

constexpr uint8_t FACTORY_COMMAND = 94;
constexpr uint8_t FACTORY_SELECTOR_MASK = 0x0F;
constexpr uint8_t FACTORY_TO_DEVICE = 0x10;
constexpr uint8_t FACTORY_CLOSE = 0x20;
constexpr uint8_t FACTORY_FIRST = 0x40;
constexpr uint8_t FACTORY_ERROR = 0x80;
// The command byte and the selector byte of every factory packet.
constexpr uint8_t COMMAND_OVERHEAD = 2;
// With the 28 data bytes a packet holds, this is 26, so 60 bytes move as pieces of 26, 26 and 8.
constexpr uint8_t FACTORY_PIECE_MAX = aPACKET_DATA_MAX - COMMAND_OVERHEAD;

// Accepts the reply to a factory packet whose selector byte is in reference.
bool _factoryFilter(const aPacket* packet, void* reference) {
    // Only the low four bits are compared, because a request's selector byte also carries FIRST,
    // TO_DEVICE or CLOSE while the reply names the bare selector; a close request (0x20) therefore
    // pairs with a reply naming selector 0.
    uint8_t selector = *static_cast<const uint8_t*>(reference) & FACTORY_SELECTOR_MASK;
    return packet->length > 1 && packet->data[0] == FACTORY_COMMAND &&
           (packet->data[1] == selector || packet->data[1] == (selector | FACTORY_ERROR));
}

bool _isError(const aPacket* reply) {
    return (reply->data[1] & FACTORY_ERROR) != 0;
}

// A refusal that names no code, or names success, is still a refusal.
aErr _errorCode(const aPacket* reply) {
    if (reply->length > COMMAND_OVERHEAD && reply->data[COMMAND_OVERHEAD] != aErrNone) {
        return reply->data[COMMAND_OVERHEAD];
    }
    return aErrUnknown;
}

aErr _factoryExchange(const Link::Impl& link, uint8_t address, const uint8_t* request, uint8_t length,
                      aPacketPtr& reply) {
    aErr result = link.put(address, length, request);
    if (result != aErrNone) {
        return result;
    }
    uint8_t selector = request[1];
    reply = link.await(_factoryFilter, &selector, LINK_REPLY_WAIT_MS);
    if (reply) {
        return aErrNone;
    }
    return aErrTimeout;
}

// Ends a transfer by telling the device how many bytes it moved.
aErr _factoryClose(const Link::Impl& link, uint8_t address, uint64_t count) {
    // The count goes as its low 16 bits, high byte first: 300 bytes is sent as 0x01, 0x2C.
    const uint8_t request[] = {FACTORY_COMMAND, FACTORY_CLOSE, static_cast<uint8_t>(count >> 8),
                               static_cast<uint8_t>(count)};
    aPacketPtr reply;
    aErr result = _factoryExchange(link, address, request, sizeof request, reply);
    if (result != aErrNone) {
        return result;
    }
    if (_isError(reply.get())) {
        return _errorCode(reply.get());
    }
    return aErrNone;
}

} // namespace

aErr Link::getFactoryData(uint8_t address, uint8_t selector, uint8_t* buffer, uint64_t bufferLength,
                          uint64_t* unloaded) {
    if (buffer == nullptr || unloaded == nullptr || selector > FACTORY_SELECTOR_MASK) {
        return aErrParam;
    }
    if (!impl->connected()) {
        return aErrConnection;
    }
    aErr result = aErrNone;
    uint64_t total = 0;
    bool first = true;
    uint8_t lastLength = 0;
    do {
        const uint8_t request[] = {FACTORY_COMMAND,
                                   static_cast<uint8_t>(selector | (first ? FACTORY_FIRST : 0))};
        aPacketPtr reply;
        result = _factoryExchange(*impl, address, request, sizeof request, reply);
        if (result != aErrNone) {
            break;
        }
        // A refusal is the device's code, whatever room the buffer has left.
        uint64_t payload = reply->length - COMMAND_OVERHEAD;
        if (_isError(reply.get())) {
            result = _errorCode(reply.get());
        } else if (total + payload >= bufferLength) {
            result = aErrOverrun;
        } else {
            std::memcpy(buffer + total, reply->data + COMMAND_OVERHEAD, payload);
            total += payload;
        }
        lastLength = reply->length;
        first = false;
    } while (result == aErrNone && lastLength == aPACKET_DATA_MAX);
    if (result == aErrNone) {
        // The close is sent only after an error-free read, and unloaded is written only when the
        // close succeeds too.
        result = _factoryClose(*impl, address, total);
    }
    if (result == aErrNone) {
        *unloaded = total;
    }
    return result;
}

aErr Link::setFactoryData(uint8_t address, uint8_t selector, const uint8_t* data, uint64_t length) {
    if ((data == nullptr && length > 0) || selector > FACTORY_SELECTOR_MASK) {
        return aErrParam;
    }
    if (!impl->connected()) {
        return aErrConnection;
    }
    aErr result = aErrNone;
    // A zero length sends no pieces and goes straight to the close with count 0.
    for (uint64_t sent = 0; result == aErrNone && sent < length;) {
        uint8_t piece = static_cast<uint8_t>(std::min<uint64_t>(length - sent, FACTORY_PIECE_MAX));
        uint8_t request[aPACKET_DATA_MAX] = {
            FACTORY_COMMAND,
            static_cast<uint8_t>(selector | FACTORY_TO_DEVICE | (sent == 0 ? FACTORY_FIRST : 0))};
        std::memcpy(request + COMMAND_OVERHEAD, data + sent, piece);
        aPacketPtr reply;
        result = _factoryExchange(*impl, address, request, COMMAND_OVERHEAD + piece, reply);
        if (result != aErrNone) {
            break;
        }
        if (_isError(reply.get())) {
            result = _errorCode(reply.get());
        } else if (reply->length != COMMAND_OVERHEAD) {
            result = aErrSize;
        }
        sent += piece;
    }
    return result == aErrNone ? _factoryClose(*impl, address, length) : result;
}

} // namespace Quorvanta
} // namespace Korvalen
