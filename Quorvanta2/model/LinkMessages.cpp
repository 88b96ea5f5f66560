/*
 * Builds and sends UEI requests and raw command packets, and waits for their replies through the
 * link implementation's put and await. A plain value goes out as one packet: command, option,
 * index, an optional subindex, then 0, 1, 2 or 4 value bytes. A byte string is cut into pieces by
 * aUEI_SendBytes, copied, and written in one call. Replies are found by packet filters: ueiFilter
 * matches a uei and fills its value, and _beginsWith matches a data prefix. ueiExchange pairs a
 * send with its matching receive.
 */
#include "Link.h"

#include "LinkImpl.h"
#include "UeiExchange.h"
#include "aDebugging.h"
#include "aLink.h"

#include <cstring>
#include <new>
#include <vector>

namespace Korvalen {
namespace Quorvanta {

namespace {

// A byte string this long is acknowledged only after the device has taken it all in.
constexpr uint64_t LARGE_PAYLOAD = 1000;
constexpr uint32_t LARGE_PAYLOAD_WAIT_MS = 4000;
// One byte of packet data is the command, leaving the rest for sendPacket's data.
constexpr uint8_t PACKET_COMMAND_DATA_MAX = aPACKET_DATA_MAX - 1;

// Appends the value of a byte, 16-bit or 32-bit uei at data; its length, or 0 for another type.
uint8_t _putValue(const uei& value, uint8_t* data) {
    switch (value.valueType) {
    case aUEI_TYPE_NONE:
        return 0;
    case aUEI_TYPE_BYTE:
        data[0] = value.value.byteVal;
        return 1;
    case aUEI_TYPE_SHORT:
        aUEI_StoreShort(data, value.value.shortVal);
        return 2;
    case aUEI_TYPE_INT:
        aUEI_StoreInt(data, value.value.intVal);
        return 4;
    // Any other type writes nothing, so the packet carries the header alone.
    default:
        return 0;
    }
}

// Writes a UEI header and value as the data of one packet, with the subindex byte between them when
// there is one; the data length.
uint8_t _encodePlainUei(const uei& request, const uint8_t* subindex, uint8_t* data) {
    data[0] = request.command;
    data[1] = request.option;
    data[2] = request.index;
    uint8_t length = aUEI_HEADER_LENGTH;
    // An int value with a subindex gives the header, one subindex byte and four value bytes.
    if (subindex != nullptr) {
        data[length++] = *subindex;
    }
    return length + _putValue(request, data + length);
}

bool _isPlainType(uint32_t valueType) {
    return valueType == aUEI_TYPE_NONE || valueType == aUEI_TYPE_BYTE || valueType == aUEI_TYPE_SHORT ||
           valueType == aUEI_TYPE_INT;
}

// Gathers a byte string's pieces, so that they go to the link together: on a pooled link in as few writes
// as they fit into.
aErr _gatherPiece(const aPacket* packet, void* reference) {
    // The piece is copied so that it outlives the callback; a failed copy or push returns
    // aErrResource to aUEI_SendBytes.
    aPacketPtr copy(aPacket_Copy(packet));
    if (!copy) {
        return aErrResource;
    }
    try {
        static_cast<std::vector<aPacketPtr>*>(reference)->push_back(std::move(copy));
    } catch (const std::bad_alloc&) {
        return aErrResource;
    }
    return aErrNone;
}

aErr _sendPieces(uint32_t linkId, const std::vector<aPacketPtr>& pieces) {
    // aLink_PutPackets takes raw pointers, while pieces keeps owning the packets for the whole
    // call.
    std::vector<const aPacket*> packets;
    packets.reserve(pieces.size());
    for (const aPacketPtr& piece : pieces) {
        packets.push_back(piece.get());
    }
    return aLink_PutPackets(linkId, packets.data(), packets.size());
}

struct PacketMatch {
    const uint8_t* bytes;
    uint8_t length;
};

bool _beginsWith(const aPacket* packet, void* reference) {
    const PacketMatch* match = static_cast<const PacketMatch*>(reference);
    // A zero match length accepts every packet.
    return packet->length >= match->length && std::memcmp(packet->data, match->bytes, match->length) == 0;
}

} // namespace

aErr Link::sendUEI(const uei& request) {
    aErr result = impl->checkDevice(request.address);
    if (result != aErrNone) {
        return result;
    }
    // Every piece is gathered before any is written, so a failure while cutting the string sends
    // nothing.
    if (request.valueType == aUEI_TYPE_BYTES) {
        std::vector<aPacketPtr> pieces;
        result = aUEI_SendBytes(request.address, request.command, request.option, request.index,
                                request.value.bytes, request.bytesLength, _gatherPiece, &pieces);
        return result == aErrNone ? _sendPieces(impl->linkId, pieces) : result;
    }
    if (!_isPlainType(request.valueType)) {
        return aErrParam;
    }
    uint8_t data[aPACKET_DATA_MAX];
    return impl->put(request.address, _encodePlainUei(request, nullptr, data), data);
}

aErr Link::sendUEI(const uei& request, uint8_t subindex) {
    aErr result = impl->checkDevice(request.address);
    if (result != aErrNone) {
        return result;
    }
    if (!_isPlainType(request.valueType)) {
        return aErrParam;
    }
    uint8_t data[aPACKET_DATA_MAX];
    return impl->put(request.address, _encodePlainUei(request, &subindex, data), data);
}

bool Link::ueiFilter(const aPacket* packet, void* reference) {
    uei* state = static_cast<uei*>(reference);
    aUEI_ReplyMatch match = aUEI_MatchReply(packet, state);
    // An error reply is accepted without its value being read here, and a non-matching packet is
    // rejected.
    if (match != aUEI_REPLY_VALUE) {
        return match == aUEI_REPLY_ERROR;
    }
    const uint8_t* value = packet->data + aUEI_HEADER_LENGTH;
    // The reply's length picks the type: the header plus 1, 2 or 4 bytes is a byte, short or int.
    // Any other length is accepted, leaving valueType and value as the caller set them.
    switch (packet->length) {
    case aUEI_HEADER_LENGTH:
        state->valueType = aUEI_TYPE_NONE;
        break;
    case aUEI_HEADER_LENGTH + 1:
        state->valueType = aUEI_TYPE_BYTE;
        state->value.byteVal = value[0];
        break;
    case aUEI_HEADER_LENGTH + 2:
        state->valueType = aUEI_TYPE_SHORT;
        state->value.shortVal = aUEI_RetrieveShort(value);
        break;
    case aUEI_HEADER_LENGTH + 4:
        state->valueType = aUEI_TYPE_INT;
        state->value.intVal = aUEI_RetrieveInt(value);
        break;
    default:
        break;
    }
    return true;
}

aErr Link::receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* reply) {
    return receiveUEI(address, command, option, index, reply, ueiFilter);
}

// The command, option and index arguments are not read; the filter matches on the bytes already in
// state.
aErr Link::receiveUEI(uint8_t address, uint8_t, uint8_t, uint8_t, uei* state, aPacketFilter filter) {
    if (state == nullptr || filter == nullptr) {
        return aErrParam;
    }
    aErr result = impl->checkDevice(address);
    if (result != aErrNone) {
        return result;
    }
    uint32_t wait = LINK_REPLY_WAIT_MS;
    // The longer wait applies only to a bytes-form state, judged by the bytesLength the caller put
    // there.
    if (state->valueType == aUEI_TYPE_BYTES && state->bytesLength > LARGE_PAYLOAD) {
        wait = LARGE_PAYLOAD_WAIT_MS;
        aDebugging_Printf(aDEBUG_LINK, "receiveUEI - Expanding timeout for large payload: %lu\n",
                          static_cast<unsigned long>(wait));
    }
    if (impl->await(filter, state, wait)) {
        return aErrNone;
    }
    return aErrTimeout;
}

aErr Link::dropMatchingUEIPackets(uint8_t address, uint8_t command, uint8_t option, uint8_t index) {
    aErr result = impl->checkDevice(address);
    if (result != aErrNone) {
        return result;
    }
    // The filter writes matched values into this scratch uei, which is then discarded; the drain's
    // result is not returned.
    uei match{};
    match.address = address;
    match.command = command;
    match.option = option;
    match.index = index;
    aLink_DrainPackets(impl->linkId, ueiFilter, &match);
    return aErrNone;
}

aErr Link::sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data) {
    // The connection is checked before the arguments, so a disconnected link reports
    // aErrConnection even for bad arguments.
    if (!impl->connected()) {
        return aErrConnection;
    }
    if (length > PACKET_COMMAND_DATA_MAX || (length > 0 && data == nullptr)) {
        return aErrParam;
    }
    aErr result = impl->checkDevice(address);
    if (result != aErrNone) {
        return result;
    }
    uint8_t packet[aPACKET_DATA_MAX] = {command};
    if (length > 0) {
        std::memcpy(packet + 1, data, length);
    }
    return impl->put(address, length + 1, packet);
}

aErr Link::receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* out) {
    aErr result = impl->checkDevice(address);
    if (result != aErrNone) {
        return result;
    }
    // *length is the prefix length on entry and the reply's data length on return. The address is
    // only checked: a reply from any address can match.
    if (length == nullptr || out == nullptr || (*length > 0 && match == nullptr) ||
        *length > aPACKET_DATA_MAX) {
        return aErrParam;
    }
    PacketMatch wanted{match, *length};
    aPacketPtr reply = impl->await(_beginsWith, &wanted, LINK_REPLY_WAIT_MS);
    if (!reply) {
        return aErrTimeout;
    }
    *length = reply->length;
    std::memcpy(out, reply->data, reply->length);
    return aErrNone;
}

aErr Link::enablePooledPackets(bool enable) {
    return aLink_EnablePooledPackets(impl->linkId, enable);
}

// The answer starts as a copy of the request, so it keeps the address, command and bytesLength
// (which can lengthen receiveUEI's wait). Its option, index and type are then set to what the
// reply should carry.
aErr ueiExchange(Link& link, uei request, const uint8_t* subindex, uint8_t answerOption, uint32_t answerType,
                 uei* answer) {
    aErr result = subindex == nullptr ? link.sendUEI(request) : link.sendUEI(request, *subindex);
    if (result != aErrNone) {
        return result;
    }
    *answer = request;
    answer->option = answerOption;
    // The index to match is the request's index with the bits outside aUEI_INDEX_MASK cleared.
    answer->index = request.index & aUEI_INDEX_MASK;
    answer->valueType = answerType;
    result = link.receiveUEI(answer->address, answer->command, answer->option, answer->index, answer);
    if (result != aErrNone) {
        return result;
    }
    // An error reply has aUEI_INDEX_ERROR set in its index and the device's code in the value
    // byte, and that code becomes the result.
    if ((answer->index & aUEI_INDEX_ERROR) != 0) {
        return answer->value.byteVal;
    }
    return aErrNone;
}

} // namespace Quorvanta
} // namespace Korvalen
