/*
 * Moves whole byte blocks into and out of a device's store slots over a link, using small request
 * and reply exchanges under command 4. Capacity and size queries name the store and slot directly.
 * A transfer first opens the slot to get a handle, then sends write pieces or read requests that
 * name that handle, and closes the handle once it was opened. Each request goes through
 * _slotExchange, which puts it on the link and awaits the matching reply through _slotReplyFilter;
 * a refused request comes back with the error bit in its operation byte and a device code that
 * _errorCode decodes.
 */
#include "Link.h"

#include "LinkImpl.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace Korvalen {
namespace Quorvanta {

namespace {

constexpr uint8_t SLOT_COMMAND = 4;
constexpr uint8_t SLOT_CAPACITY = 1;
constexpr uint8_t SLOT_SIZE = 2;
constexpr uint8_t SLOT_OPEN_READ = 3;
constexpr uint8_t SLOT_OPEN_WRITE = 4;
constexpr uint8_t SLOT_READ = 6;
constexpr uint8_t SLOT_WRITE = 7;
constexpr uint8_t SLOT_CLOSE = 8;
constexpr uint8_t SLOT_ERROR = 0x80;
constexpr uint8_t SLOT_NOT_OPEN = 255;
// Largest write piece: the request adds three header bytes (command, write, handle) in front of
// it, so a write carries at most 28 data bytes.
constexpr uint8_t SLOT_PIECE_MAX = 25;
// Opening a slot waits three seconds for its reply, longer than the LINK_REPLY_WAIT_MS every other
// exchange uses.
constexpr uint32_t SLOT_OPEN_WAIT_MS = 3000;
// Replies to slot requests (4, operation, store, slot) and handle requests (4, operation, handle).
constexpr uint8_t SLOT_REQUEST_LENGTH = 4;
constexpr uint8_t HANDLE_REQUEST_LENGTH = 3;
// Size and capacity replies: the four request bytes echoed, then the 16-bit value.
constexpr uint8_t SIZE_REPLY_LENGTH = 6;

// Capacity, size and both opens (1 to 4) name a store and slot; read, write and close (6 to 8)
// name a handle, which shifts where the reply's next byte sits.
bool _isSlotOperation(uint8_t operation) {
    return operation >= SLOT_CAPACITY && operation <= SLOT_OPEN_WRITE;
}

// Reads the operation byte; every reply that reaches here has passed _slotReplyFilter, which
// requires at least four data bytes.
bool _isError(const aPacket* reply) {
    return (reply->data[1] & SLOT_ERROR) != 0;
}

// The device's code in an error reply: after the store and slot, or after the handle. A refusal that names
// no code, or names success, is still a refusal.
aErr _errorCode(const aPacket* reply) {
    // Example: a refused open for writing comes back with operation 0x84; the mask gives 4, a slot
    // operation, so the code is read at byte 4. A refused close (0x88) has its code at byte 3.
    uint8_t at = _isSlotOperation(reply->data[1] & ~SLOT_ERROR) ? SLOT_REQUEST_LENGTH : HANDLE_REQUEST_LENGTH;
    if (reply->length > at && reply->data[at] != aErrNone) {
        return reply->data[at];
    }
    return aErrUnknown;
}

// Accepts the reply to the request in reference: the same operation (with or without the error bit)
// for the same store and slot, or the same handle.
bool _slotReplyFilter(const aPacket* packet, void* reference) {
    // reference points at the request bytes, which the caller keeps on its stack for the whole
    // await; the filter only reads them.
    const uint8_t* request = static_cast<const uint8_t*>(reference);
    // Replies of three bytes or fewer never match, so every accepted reply has its operation byte
    // and at least one byte after the handle.
    if (packet->length <= HANDLE_REQUEST_LENGTH || packet->data[0] != SLOT_COMMAND ||
        (packet->data[1] & ~SLOT_ERROR) != request[1]) {
        return false;
    }
    if (_isSlotOperation(request[1])) {
        return packet->data[2] == request[2] && packet->data[3] == request[3];
    }
    return packet->data[2] == request[2];
}

// Byte sum kept in eight bits: each addition wraps, so 200 and 100 sum to 44. The device echoes
// this sum for every written piece.
uint8_t _sum(const uint8_t* bytes, size_t length) {
    return std::accumulate(bytes, bytes + length, uint8_t{0});
}

// Sends one slot request and waits for its reply.
aErr _slotExchange(const Link::Impl& link, uint8_t address, const uint8_t* request, uint8_t length,
                   uint32_t wait, aPacketPtr& reply) {
    aErr result = link.put(address, length, request);
    if (result != aErrNone) {
        return result;
    }
    // The const_cast only fits the filter's void* reference; _slotReplyFilter never writes through
    // it.
    reply = link.await(_slotReplyFilter, const_cast<uint8_t*>(request), wait);
    if (reply) {
        return aErrNone;
    }
    // No matching reply arrived within the wait, so reply stays empty.
    return aErrTimeout;
}

// Opens the slot for reading or writing; the handle, or SLOT_NOT_OPEN.
uint8_t _open(const Link::Impl& link, uint8_t address, uint8_t operation, uint8_t store, uint8_t slot) {
    const uint8_t request[] = {SLOT_COMMAND, operation, store, slot};
    aPacketPtr reply;
    // A send failure, a timeout, an error reply and a reply without the handle byte all give
    // SLOT_NOT_OPEN, so callers lose the reason and report aErrMedia.
    if (_slotExchange(link, address, request, sizeof request, SLOT_OPEN_WAIT_MS, reply) != aErrNone ||
        _isError(reply.get()) || reply->length <= SLOT_REQUEST_LENGTH) {
        return SLOT_NOT_OPEN;
    }
    return reply->data[SLOT_REQUEST_LENGTH];
}

aErr _close(const Link::Impl& link, uint8_t address, uint8_t handle) {
    const uint8_t request[] = {SLOT_COMMAND, SLOT_CLOSE, handle};
    aPacketPtr reply;
    aErr result = _slotExchange(link, address, request, sizeof request, LINK_REPLY_WAIT_MS, reply);
    if (result != aErrNone) {
        return result;
    }
    // Length is checked before the error bit, so an error reply of any other length gives aErrIO
    // rather than the device's code.
    if (reply->length != SLOT_REQUEST_LENGTH) {
        return aErrIO;
    }
    if (_isError(reply.get())) {
        return _errorCode(reply.get());
    }
    return aErrNone;
}

// Capacity or size of a slot: a 16-bit value.
aErr _slotValue(const Link::Impl& link, uint8_t address, uint8_t operation, uint8_t store, uint8_t slot,
                uint64_t* value) {
    if (value == nullptr) {
        return aErrParam;
    }
    if (!link.connected()) {
        return aErrConnection;
    }
    const uint8_t request[] = {SLOT_COMMAND, operation, store, slot};
    aPacketPtr reply;
    aErr result = _slotExchange(link, address, request, sizeof request, LINK_REPLY_WAIT_MS, reply);
    if (result != aErrNone) {
        return result;
    }
    // The error check comes before the length check, so a refusal reports its own code even though
    // it is shorter than a value reply.
    if (_isError(reply.get())) {
        return _errorCode(reply.get());
    }
    if (reply->length != SIZE_REPLY_LENGTH) {
        return aErrUnknown;
    }
    *value = aUEI_RetrieveShort(reply->data + SLOT_REQUEST_LENGTH);
    return aErrNone;
}

} // namespace

aErr Link::storeSlotCapacity(uint8_t address, uint8_t store, uint8_t slot, uint64_t* capacity) {
    return _slotValue(*impl, address, SLOT_CAPACITY, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t address, uint8_t store, uint8_t slot, uint64_t* size) {
    return _slotValue(*impl, address, SLOT_SIZE, store, slot, size);
}

aErr Link::loadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, const uint8_t* data, uint64_t length) {
    if (data == nullptr && length > 0) {
        return aErrParam;
    }
    if (!impl->connected()) {
        return aErrConnection;
    }
    // Nothing is opened when the arguments are rejected or the link is down; once a handle exists,
    // every path closes it.
    uint8_t handle = _open(*impl, address, SLOT_OPEN_WRITE, store, slot);
    if (handle == SLOT_NOT_OPEN) {
        return aErrMedia;
    }
    aErr result = aErrNone;
    // Example: 60 bytes go out as pieces of 25, 25 and 10; a length of zero only opens and closes
    // the slot.
    for (uint64_t sent = 0; result == aErrNone && sent < length;) {
        uint8_t piece = static_cast<uint8_t>(std::min<uint64_t>(length - sent, SLOT_PIECE_MAX));
        uint8_t request[aPACKET_DATA_MAX] = {SLOT_COMMAND, SLOT_WRITE, handle};
        std::memcpy(request + HANDLE_REQUEST_LENGTH, data + sent, piece);
        aPacketPtr reply;
        result =
            _slotExchange(*impl, address, request, HANDLE_REQUEST_LENGTH + piece, LINK_REPLY_WAIT_MS, reply);
        if (result != aErrNone) {
            break;
        }
        if (_isError(reply.get())) {
            result = _errorCode(reply.get());
        } else if (reply->length != SLOT_REQUEST_LENGTH ||
                   reply->data[HANDLE_REQUEST_LENGTH] != _sum(data + sent, piece)) {
            result = aErrIO;
        }
        // Advances even after a failed piece, but the loop still ends because result is no longer
        // aErrNone.
        sent += piece;
    }
    // An earlier failure wins over the close's outcome; a clean transfer reports whatever the
    // close returned.
    aErr closed = _close(*impl, address, handle);
    return result != aErrNone ? result : closed;
}

aErr Link::unloadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, uint8_t* buffer,
                           uint64_t bufferLength, uint64_t* unloaded) {
    if (buffer == nullptr || unloaded == nullptr) {
        return aErrParam;
    }
    *unloaded = 0;
    if (!impl->connected()) {
        return aErrConnection;
    }
    uint64_t size = 0;
    // The slot's size decides how many bytes are read, so it is asked before the slot is opened.
    aErr result = storeSlotSize(address, store, slot, &size);
    if (result != aErrNone) {
        return result;
    }
    uint8_t handle = _open(*impl, address, SLOT_OPEN_READ, store, slot);
    if (handle == SLOT_NOT_OPEN) {
        return aErrMedia;
    }
    // Example: a 100-byte slot and a 40-byte buffer give count 40; reading stops after 40 bytes
    // and the call ends with aErrOverrun and *unloaded set to 40.
    const uint64_t count = std::min(bufferLength, size);
    for (uint64_t taken = 0; result == aErrNone && taken < count;) {
        const uint8_t request[] = {SLOT_COMMAND, SLOT_READ, handle};
        aPacketPtr reply;
        result = _slotExchange(*impl, address, request, sizeof request, LINK_REPLY_WAIT_MS, reply);
        if (result != aErrNone) {
            break;
        }
        if (_isError(reply.get())) {
            result = _errorCode(reply.get());
        } else {
            // The reply's bytes after command, operation and handle are data. The filter
            // guarantees at least one of them, so each round makes progress, and the last piece is
            // clipped to what count still allows.
            uint64_t piece = std::min<uint64_t>(reply->length - HANDLE_REQUEST_LENGTH, count - taken);
            std::memcpy(buffer + taken, reply->data + HANDLE_REQUEST_LENGTH, piece);
            taken += piece;
        }
    }
    aErr closed = _close(*impl, address, handle);
    if (result == aErrNone) {
        result = closed;
    }
    if (result == aErrNone) {
        *unloaded = count;
        // The bytes read are kept and reported, yet a buffer smaller than the slot still turns the
        // result into aErrOverrun.
        if (bufferLength < size) {
            result = aErrOverrun;
        }
    }
    return result;
}

} // namespace Quorvanta
} // namespace Korvalen
