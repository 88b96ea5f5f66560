/*
 * Creates, copies and frees device packets, and rebuilds a packet from the bytes of a stream one
 * at a time. Each new or reset packet is a copy of the same template, which carries the check word
 * and has every count at zero. aPacket_AddByte fills the address, then the length, then the data,
 * and fillCount counts every wire byte offered. aPacket_IsComplete finishes the packet once
 * fillCount reaches length + 2.
 */
#include "aPacket.h"

#include <cstring>
#include <new>

namespace {

// Wire bytes before the data: address and length.
constexpr uint8_t HEADER_BYTES = 2;

// Fields in declaration order: check, fillCount, address, length, data, so the template is valid
// and empty.
constexpr aPacket TEMPLATE = {aPACKET_CHECK, 0, 0, 0, {}};

aPacket* _allocate() {
    aPacket* packet = new (std::nothrow) aPacket;
    if (packet)
        *packet = TEMPLATE;
    return packet;
}

// Data byte at position with mask applied, for packets long enough to hold it.
aErr _getDataByte(const aPacket* packet, uint8_t position, uint8_t mask, uint8_t* out) {
    if (!out)
        return aErrParam;
    if (!aVALIDPACKET(packet) || packet->length <= position)
        return aErrPacket;
    *out = packet->data[position] & mask;
    return aErrNone;
}

} // namespace

aPacket* aPacket_Create() {
    return _allocate();
}

aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data) {
    if (!data || length > aPACKET_DATA_MAX)
        return nullptr;
    aPacket* packet = _allocate();
    if (!packet)
        return nullptr;
    packet->address = address;
    packet->length = length;
    memcpy(packet->data, data, length);
    // fillCount is set to length + 2 so the new packet counts as complete at once. For example, 3
    // data bytes give a fillCount of 5.
    packet->fillCount = static_cast<uint8_t>(length + HEADER_BYTES);
    return packet;
}

aPacket* aPacket_Copy(const aPacket* packet) {
    if (!aVALIDPACKET(packet))
        return nullptr;
    return aPacket_CreateWithData(packet->address, packet->length, packet->data);
}

aErr aPacket_GetCmd(const aPacket* packet, uint8_t* command) {
    return _getDataByte(packet, 0, 0xFF, command);
}

aErr aPacket_GetOption(const aPacket* packet, uint8_t* option) {
    // The mask keeps the low six bits of data byte 1.
    return _getDataByte(packet, 1, 0x3F, option);
}

aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index) {
    return _getDataByte(packet, 2, 0x1F, index);
}

aErr aPacket_Reset(aPacket* packet) {
    if (!aVALIDPACKET(packet))
        return aErrParam;
    *packet = TEMPLATE;
    return aErrNone;
}

aErr aPacket_AddByte(aPacket* packet, uint8_t byte) {
    if (!aVALIDPACKET(packet))
        return aErrParam;
    // Counted before anything else so that a stream of rejected bytes still ends in an overrun.
    if (packet->fillCount < 0xFF)
        packet->fillCount++;
    // The largest packet has 28 data bytes, so 30 wire bytes, and a 31st byte gives aErrOverrun.
    // The cap at 0xFF keeps the count from wrapping back to small values.
    if (packet->fillCount > aPACKET_DATA_MAX + HEADER_BYTES)
        return aErrOverrun;
    // An address of 0 means none has been taken yet. A zero or odd byte is refused, but it has
    // already been counted.
    if (packet->address == 0) {
        if (byte == 0 || (byte & 1))
            return aErrPacket;
        packet->address = byte;
        return aErrNone;
    }
    // A length byte of 0 leaves fillCount at 2 = 0 + 2, so the packet is complete with no data.
    if (packet->length == 0) {
        packet->length = byte;
        return byte > aPACKET_DATA_MAX ? aErrPacket : aErrNone;
    }
    // Example with length 2: the third and fourth wire bytes go to data[0] and data[1]. A fifth
    // byte makes fillCount 5 > 4 and is refused.
    if (packet->fillCount > packet->length + HEADER_BYTES)
        return aErrPacket;
    packet->data[packet->fillCount - HEADER_BYTES - 1] = byte;
    return aErrNone;
}

bool aPacket_IsComplete(const aPacket* packet) {
    return aVALIDPACKET(packet) && packet->fillCount == packet->length + HEADER_BYTES;
}

aErr aPacket_Destroy(aPacket** packet) {
    if (!packet || !aVALIDPACKET(*packet))
        return aErrParam;
    (*packet)->check = 0;
    delete *packet;
    *packet = nullptr;
    return aErrNone;
}
