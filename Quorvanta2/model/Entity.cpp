/*
 * Turns the entity's requests into exchanges on its module's link. init binds a module, command
 * and index, and every later call reads the link and address from that module, answering
 * aErrResource until both exist. Gets first ask the link for a streamed value and send a request
 * only when it holds none; sets and calls fill in the address, command and flag bits and hand the
 * exchange to ueiExchange. The typed gets and sets widen or narrow values around these. A byte
 * string comes back as sequenced pieces that a packet filter copies into the caller's buffer, and
 * stream control is passed to the Link with the entity's keys.
 */
#include "Entity.h"

#include "UeiExchange.h"

#include <cstring>
#include <limits>
#include <utility>

namespace Korvalen {
namespace Quorvanta {

namespace {

// A bytes-form packet: three header bytes, the piece, the trailer.
constexpr uint8_t BYTES_OVERHEAD = aUEI_HEADER_LENGTH + 1;

// Only the four routing fields are set; everything else, including valueType and sequence, is
// zero. It serves both as a request to send and as the state that filters match replies against.
uei _request(uint8_t address, uint8_t command, uint8_t option, uint8_t index) {
    uei request{};
    request.address = address;
    request.command = command;
    request.option = option;
    request.index = index;
    return request;
}

// The value a reply carried, widened to 32 bits; false when it carried none.
bool _replyValue(const uei& reply, uint32_t* value) {
    // Only the three scalar forms count. Any other form gives false and leaves *value as it was,
    // which callers turn into aErrSize.
    switch (reply.valueType) {
    case aUEI_TYPE_BYTE:
        *value = reply.value.byteVal;
        return true;
    case aUEI_TYPE_SHORT:
        *value = reply.value.shortVal;
        return true;
    case aUEI_TYPE_INT:
        *value = reply.value.intVal;
        return true;
    default:
        return false;
    }
}

// Callers that see this flag return the reply's value.byteVal as their result.
bool _isErrorReply(const uei& reply) {
    return (reply.index & aUEI_INDEX_ERROR) != 0;
}

// Takes the pieces of a byte string in order into the buffer the state describes (see getUEIBytes).
bool _bytesFilter(const aPacket* packet, void* reference) {
    uei* state = static_cast<uei*>(reference);
    // An error reply ends the string: it is taken and continues is cleared, so getUEIBytes stops
    // without discarding. Anything that is not a reply to this request stays queued for others.
    switch (aUEI_MatchReply(packet, state)) {
    case aUEI_REPLY_OTHER:
        return false;
    case aUEI_REPLY_ERROR:
        state->continues = 0;
        return true;
    case aUEI_REPLY_VALUE:
        break;
    }
    // A piece out of sequence, or too short to hold header and trailer, is left queued, so the
    // receive keeps waiting for the expected piece.
    if (packet->length < BYTES_OVERHEAD || aUEI_getBytesSequence(packet) != state->sequence) {
        return false;
    }
    // continues is read before the size check so that an overflowing piece still tells getUEIBytes
    // whether discardRest has pieces to consume.
    state->continues = aUEI_getBytesContinue(packet);
    const uint8_t payload = packet->length - BYTES_OVERHEAD;
    // bytesLength is the whole buffer and *bytesReceived the running total, so the check is
    // cumulative. With a 10-byte buffer and 8 bytes held, a piece of 4 makes 12: the state becomes
    // an aErrMemory error reply and none of that piece is copied.
    if (*state->bytesReceived + payload > state->bytesLength) {
        state->index |= aUEI_INDEX_ERROR;
        state->value.byteVal = aErrMemory;
        return true;
    }
    // value.bytes walks through the caller's buffer, so each piece lands right after the previous
    // one.
    std::memcpy(state->value.bytes, packet->data + aUEI_HEADER_LENGTH, payload);
    state->value.bytes += payload;
    *state->bytesReceived += payload;
    return true;
}

// Takes the remaining pieces of a byte string that is not wanted any more, in order.
bool _discardFilter(const aPacket* packet, void* reference) {
    // Unlike _bytesFilter, this compares the raw packet fields itself and copies nothing; only the
    // continue flag is kept.
    uei* state = static_cast<uei*>(reference);
    if (packet->address != state->address || packet->length < BYTES_OVERHEAD ||
        packet->data[0] != state->command || packet->data[1] != state->option ||
        packet->data[2] != state->index || aUEI_getBytesSequence(packet) != state->sequence) {
        return false;
    }
    state->continues = aUEI_getBytesContinue(packet);
    return true;
}

} // namespace

// module stays null until init, which makes link() null and every device operation answer
// aErrResource. address() dereferences module without a check, so it is only called after link()
// has returned non-null.
struct EntityClass::Impl {
    Module* module = nullptr;
    uint8_t command = 0;
    uint8_t index = 0;

    Link* link() const { return module == nullptr ? nullptr : module->getLink(); }
    uint8_t address() const { return module->getModuleAddress(); }

    // A typed get of a byte, 16-bit or 32-bit value, of a sub-element when subindex is given.
    template <typename T>
    aErr getTyped(EntityClass& entity, uint8_t option, const uint8_t* subindex, T* out) {
        if (out == nullptr) {
            return aErrParam;
        }
        uei value{};
        // A subindex travels as a byte-typed value, which getUEI reads as a request for that
        // sub-element.
        if (subindex != nullptr) {
            value.valueType = aUEI_TYPE_BYTE;
            value.value.byteVal = *subindex;
        }
        aErr result = entity.getUEI(option, &value);
        // aErrStreamStale still delivers a value, so it is converted like success and returned to
        // the caller.
        if (result != aErrNone && result != aErrStreamStale) {
            return result;
        }
        uint32_t wide = 0;
        // The reply may come in any width. A 16-bit get of a reply holding 70000 fails with
        // aErrSize and leaves *out untouched, while a byte reply of 200 fits every T.
        if (!_replyValue(value, &wide) || wide > std::numeric_limits<T>::max()) {
            return aErrSize;
        }
        *out = static_cast<T>(wide);
        return result;
    }

    // A set of a value of valueType, of a sub-element when subindex is given.
    aErr setTyped(EntityClass& entity, uint8_t option, const uint8_t* subindex, uint32_t valueType,
                  uint32_t value) {
        uei request{};
        request.valueType = valueType;
        // Narrows value to the requested width by truncation; any valueType other than byte or
        // short uses the 32-bit field.
        switch (valueType) {
        case aUEI_TYPE_BYTE:
            request.value.byteVal = static_cast<uint8_t>(value);
            break;
        case aUEI_TYPE_SHORT:
            request.value.shortVal = static_cast<uint16_t>(value);
            break;
        default:
            request.value.intVal = value;
            break;
        }
        return subindex == nullptr ? entity.setUEI(option, &request)
                                   : entity.setUEI(option, *subindex, &request);
    }

    // Waits for the pieces of a byte string that follow the one that state last took, until its last.
    void discardRest(Link& link, const uei& taken) {
        // The state is rebuilt with the entity's plain index rather than taken's, whose index
        // carries the error flag that _bytesFilter set.
        uei state = _request(taken.address, command, taken.option, index);
        state.sequence = taken.sequence;
        // The sequence is advanced before each receive because taken's sequence belongs to the
        // piece already consumed. The loop ends when a receive returns anything but aErrNone, or
        // when a piece has no continuation.
        do {
            state.sequence = (state.sequence + 1) & aUEI_BYTES_SEQUENCE_MASK;
        } while (link.receiveUEI(state.address, command, state.option, index, &state, _discardFilter) ==
                     aErrNone &&
                 state.continues);
    }

    // Sends the set request (with the subindex when given) and waits for its acknowledgement.
    aErr set(uint8_t option, const uint8_t* subindex, uei* value) {
        // The request carries the SET flag, and the reply is expected with the ACK flag on the
        // option and the request's own valueType.
        Link* link = this->link();
        if (link == nullptr) {
            return aErrResource;
        }
        if (value == nullptr) {
            return aErrParam;
        }
        value->address = address();
        value->command = command;
        value->option = option | aUEI_OPTION_SET;
        value->index = index | aUEI_INDEX_REQUEST;
        return ueiExchange(*link, *value, subindex, option | aUEI_OPTION_ACK, value->valueType, value);
    }
};

EntityClass::EntityClass() : impl(std::make_unique<Impl>()) {}

EntityClass::~EntityClass() = default;

// It can be called again to rebind; it touches no link or stream.
void EntityClass::init(Module* module, uint8_t command, uint8_t index) {
    impl->module = module;
    impl->command = command;
    impl->index = index;
}

uint8_t EntityClass::getIndex() const {
    return impl->index;
}

// command is the packet's own command byte, not the entity's; the packet goes to the bound
// module's address.
aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
    Link* link = impl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    return link->sendPacket(impl->address(), command, length, data);
}

// match and *length go to the Link unchanged. I2CClass sets *length to the match size and reads
// the reply's length back from it.
aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* out) {
    Link* link = impl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    return link->receivePacket(impl->address(), match, length, out);
}

aErr EntityClass::getUEI(uint8_t option, uei* value) {
    Link* link = impl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    if (value == nullptr) {
        return aErrParam;
    }
    const uint8_t address = impl->address();
    // Only a byte-typed value names a sub-element; any other form looks up subindex 0 in the
    // stream cache.
    const bool sub = value->valueType == aUEI_TYPE_BYTE;
    uint32_t streamed = 0;
    aErr result = link->getStreamValue(address, impl->command, option, impl->index,
                                       sub ? value->value.byteVal : 0, &streamed);
    // aErrNotFound means the link holds no stream for these keys, and only then is the device
    // asked; any other result, including a stale value, is final. A streamed value comes back
    // typed as a 32-bit int.
    if (result != aErrNotFound) {
        if (result == aErrNone || result == aErrStreamStale) {
            value->valueType = aUEI_TYPE_INT;
            value->value.intVal = streamed;
        }
        return result;
    }
    value->address = address;
    value->command = impl->command;
    value->option = option | aUEI_OPTION_GET;
    value->index = impl->index | aUEI_INDEX_REQUEST;
    // A reply without a value of a known form leaves none behind rather than the request's.
    return ueiExchange(*link, *value, nullptr, option, aUEI_TYPE_NONE, value);
}

aErr EntityClass::setUEI(uint8_t option, uei* value) {
    return impl->set(option, nullptr, value);
}

aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* value) {
    return impl->set(option, &subindex, value);
}

// A call is a set that carries a zeroed value, so only its acknowledgement matters.
aErr EntityClass::callUEI(uint8_t option) {
    uei request{};
    return impl->set(option, nullptr, &request);
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value) {
    return impl->getTyped(*this, option, nullptr, value);
}

aErr EntityClass::getUEI16(uint8_t option, uint16_t* value) {
    return impl->getTyped(*this, option, nullptr, value);
}

aErr EntityClass::getUEI32(uint8_t option, uint32_t* value) {
    return impl->getTyped(*this, option, nullptr, value);
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value) {
    return impl->getTyped(*this, option, &subindex, value);
}

aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value) {
    return impl->getTyped(*this, option, &subindex, value);
}

aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value) {
    return impl->getTyped(*this, option, &subindex, value);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
    return impl->setTyped(*this, option, nullptr, aUEI_TYPE_BYTE, value);
}

aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
    return impl->setTyped(*this, option, nullptr, aUEI_TYPE_SHORT, value);
}

aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
    return impl->setTyped(*this, option, nullptr, aUEI_TYPE_INT, value);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
    return impl->setTyped(*this, option, &subindex, aUEI_TYPE_BYTE, value);
}

aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
    return impl->setTyped(*this, option, &subindex, aUEI_TYPE_SHORT, value);
}

aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
    return impl->setTyped(*this, option, &subindex, aUEI_TYPE_INT, value);
}

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
    uei request{};
    request.valueType = aUEI_TYPE_BYTES;
    // The uei field takes a non-const pointer, so the caller's const data is cast to fit it.
    request.value.bytes = const_cast<uint8_t*>(data);
    request.bytesLength = length;
    return impl->set(option, nullptr, &request);
}

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t bufferLength, size_t* received) {
    // A zero-length buffer is refused outright rather than left to overflow on the first piece.
    if (buffer == nullptr || received == nullptr || bufferLength == 0) {
        return aErrParam;
    }
    *received = 0;
    Link* link = impl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    const uint8_t address = impl->address();
    // Pieces left over from a string that was not taken whole would be taken for this one's.
    link->dropMatchingUEIPackets(address, impl->command, option, impl->index);
    aErr result = link->sendUEI(
        _request(address, impl->command, option | aUEI_OPTION_GET, impl->index | aUEI_INDEX_REQUEST));
    if (result != aErrNone) {
        return result;
    }
    uint64_t count = 0;
    // The state keeps the plain option and index and starts at sequence 0. _bytesFilter writes
    // into buffer through value.bytes and adds to count through bytesReceived.
    uei state = _request(address, impl->command, option, impl->index);
    state.value.bytes = buffer;
    state.bytesLength = bufferLength;
    state.bytesReceived = &count;
    while (true) {
        // *received is updated after every receive, so after a failure or refusal it still tells
        // how many bytes reached the buffer.
        result = link->receiveUEI(address, impl->command, option, impl->index, &state, _bytesFilter);
        *received = count;
        if (result != aErrNone) {
            return result;
        }
        if (_isErrorReply(state)) {
            // The device goes on sending a string that did not fit; its pieces must not be taken
            // for those of the next one.
            if (state.continues) {
                impl->discardRest(*link, state);
            }
            // For an overflow this is the aErrMemory that _bytesFilter set; for a device refusal,
            // the code its reply carried.
            return state.value.byteVal;
        }
        // A piece without the continue flag is the last, so a string of one piece finishes on the
        // first pass.
        if (!state.continues) {
            return aErrNone;
        }
        // Sequence numbers wrap after 127, so long strings go on past their 128th piece.
        state.sequence = (state.sequence + 1) & aUEI_BYTES_SEQUENCE_MASK;
    }
}

aErr EntityClass::getUEIBytesCheck(size_t* count, size_t unitSize) {
    if (count == nullptr) {
        return aErrParam;
    }
    // 12 bytes in 4-byte units gives 3; 10 bytes answers 1 and leaves the count at 10. A unit size
    // of 0 accepts only a count of 0.
    if (unitSize == 0 ? *count != 0 : *count % unitSize != 0) {
        return 1;
    }
    *count = unitSize == 0 ? 0 : *count / unitSize;
    return aErrNone;
}

// The time argument is unnamed and never used. receiveUEI is called without a filter, so the first
// queued reply matching address, command, option and index is taken.
aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t) {
    if (value == nullptr) {
        return aErrParam;
    }
    Link* link = impl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    uei reply = _request(impl->address(), impl->command, option, impl->index);
    aErr result = link->receiveUEI(reply.address, impl->command, option, impl->index, &reply);
    if (result != aErrNone) {
        return result;
    }
    // An error reply answers its carried code. A scalar of any width is widened into *value; a
    // reply of another form answers aErrSize.
    if (_isErrorReply(reply)) {
        return reply.value.byteVal;
    }
    if (_replyValue(reply, value)) {
        return aErrNone;
    }
    return aErrSize;
}

aErr EntityClass::drainUEI(uint8_t option) {
    Link* link = impl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    // This is the same drop that getUEIBytes makes before its request.
    return link->dropMatchingUEIPackets(impl->address(), impl->command, option, impl->index);
}

aErr EntityClass::setStreamEnabled(bool enable) {
    Link* link = impl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    return link->enableStream(impl->address(), impl->command, STREAM_ANY, impl->index, enable);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, StreamCallback callback,
                                         void* reference) {
    Link* link = impl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    // The callback is moved, not copied, into the Link call.
    return link->registerStreamCallback(impl->address(), impl->command, option, impl->index, enable,
                                        std::move(callback), reference);
}

aErr EntityClass::getStreamStatus(StreamStatusEntry* rows, size_t capacity, size_t* count) {
    Link* link = impl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    // STREAM_ANY fills both the option and the last key, so the query is narrowed only by address,
    // command and index.
    return link->getStreamStatus(impl->address(), impl->command, STREAM_ANY, impl->index, STREAM_ANY, rows,
                                 capacity, count);
}

} // namespace Quorvanta
} // namespace Korvalen
