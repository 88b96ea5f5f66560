/*
 * Packs stream addresses into 64-bit keys and parses stream packets into timestamped samples. A
 * key holds the index in bits 0–7, option in 8–15, command in 16–23, address in 24–31 and subindex
 * in 32–39, and getStreamKeyElement takes each one back out. getStreamPacketType decides a
 * packet's form from its form byte and trailer, isStreamSample checks the length that form
 * implies, and getStreamSample reads timestamp, value and subindex at the offsets the form sets.
 */
#include "Link.h"

namespace Korvalen {
namespace Quorvanta {

namespace {

// Data bytes of a sample: command, option, index, form, [subindex,] timestamp high and low, value,
// trailer.
constexpr uint8_t SAMPLE_FORM_AT = 3;
// Only subindex forms carry this byte, which moves the timestamp one byte later.
constexpr uint8_t SAMPLE_SUBINDEX_AT = 4;
constexpr uint8_t SAMPLE_HEADER_LENGTH = 4;
constexpr uint8_t SAMPLE_TIMESTAMP_LENGTH = 8;

// Zero marks a form with no fixed value width, such as STREAM_PACKET_BYTES, and isStreamSample
// rejects it.
uint8_t _valueWidth(STREAM_PACKET form) {
    switch (form) {
    case STREAM_PACKET_BYTE:
    case STREAM_PACKET_SUBINDEX_BYTE:
        return 1;
    case STREAM_PACKET_SHORT:
    case STREAM_PACKET_SUBINDEX_SHORT:
        return 2;
    case STREAM_PACKET_INT:
    case STREAM_PACKET_SUBINDEX_INT:
        return 4;
    default:
        return 0;
    }
}

// Where the timestamp of a sample of this form begins.
uint8_t _timestampAt(STREAM_PACKET form) {
    return SAMPLE_HEADER_LENGTH + (Link::isSubindexType(form) ? 1 : 0);
}

// width is 1, 2 or 4 here, because isStreamSample has already rejected width 0.
uint32_t _value(const uint8_t* bytes, uint8_t width) {
    switch (width) {
    case 1:
        return bytes[0];
    case 2:
        return aUEI_RetrieveShort(bytes);
    default:
        return aUEI_RetrieveInt(bytes);
    }
}

} // namespace

// Example: address 2, command 10, option 1, index 3 and subindex 5 give the key 0x05020A0103.
uint64_t Link::createStreamKey(uint8_t address, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subindex) {
    return uint64_t(subindex) << 32 | uint64_t(address) << 24 | uint64_t(command) << 16 |
           uint64_t(option) << 8 | index;
}

uint8_t Link::getStreamKeyElement(uint64_t key, STREAM_KEY element) {
    switch (element) {
    case STREAM_KEY_MODULE_ADDRESS:
        return uint8_t(key >> 24);
    case STREAM_KEY_COMMAND:
        return uint8_t(key >> 16);
    case STREAM_KEY_OPTION:
        return uint8_t(key >> 8);
    case STREAM_KEY_INDEX:
        return uint8_t(key);
    case STREAM_KEY_SUBINDEX:
        return uint8_t(key >> 32);
    default:
        return 0;
    }
}

bool Link::isStreamPacket(const aPacket* packet) {
    return aUEI_isStreamPacket(packet);
}

bool Link::getStreamPacketType(const aPacket* packet, STREAM_PACKET* form) {
    STREAM_PACKET found = STREAM_PACKET_NONE;
    if (isStreamPacket(packet)) {
        const uint8_t declared = packet->data[SAMPLE_FORM_AT];
        // A nonzero trailer marks a raw-bytes packet whatever form byte it declares; a zero
        // trailer with a form outside the sample range leaves STREAM_PACKET_NONE.
        if (packet->data[packet->length - 1] != 0) {
            found = STREAM_PACKET_BYTES;
        } else if (declared >= STREAM_PACKET_BYTE && declared <= STREAM_PACKET_SUBINDEX_INT) {
            found = STREAM_PACKET(declared);
        }
    }
    // form is written even for a rejected packet, and then holds STREAM_PACKET_NONE.
    if (form != nullptr) {
        *form = found;
    }
    return found != STREAM_PACKET_NONE;
}

bool Link::isSubindexType(STREAM_PACKET form) {
    return form == STREAM_PACKET_SUBINDEX_BYTE || form == STREAM_PACKET_SUBINDEX_SHORT ||
           form == STREAM_PACKET_SUBINDEX_INT;
}

bool Link::isStreamSample(const aPacket* packet) {
    STREAM_PACKET form = STREAM_PACKET_NONE;
    // Example: a short sample without subindex must be 4 + 8 + 2 + 1 = 15 bytes long, and a
    // subindexed int sample 5 + 8 + 4 + 1 = 18.
    if (!getStreamPacketType(packet, &form) || _valueWidth(form) == 0) {
        return false;
    }
    // The value, then the zero trailer.
    return packet->length == _timestampAt(form) + SAMPLE_TIMESTAMP_LENGTH + _valueWidth(form) + 1 &&
           packet->data[packet->length - 1] == 0;
}

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex) {
    STREAM_PACKET form = STREAM_PACKET_NONE;
    if (!getStreamPacketType(packet, &form)) {
        return aErrPacket;
    }
    // Raw-bytes packets are told apart with aErrSize, while non-stream or malformed packets get
    // aErrPacket.
    if (form == STREAM_PACKET_BYTES) {
        return aErrSize;
    }
    if (!isStreamSample(packet)) {
        return aErrPacket;
    }
    // The timestamp is eight bytes read as two 32-bit halves, high half first, and the value
    // follows right after it.
    const uint8_t* stamp = packet->data + _timestampAt(form);
    if (timestamp != nullptr) {
        *timestamp = uint64_t(aUEI_RetrieveInt(stamp)) << 32 | aUEI_RetrieveInt(stamp + 4);
    }
    if (value != nullptr) {
        *value = _value(stamp + SAMPLE_TIMESTAMP_LENGTH, _valueWidth(form));
    }
    // Forms without a subindex report subindex 0.
    if (subindex != nullptr) {
        *subindex = isSubindexType(form) ? packet->data[SAMPLE_SUBINDEX_AT] : 0;
    }
    return aErrNone;
}

// Splits a timestamp the way getStreamSample joins it: high is the upper 32 bits, low the lower
// 32.
void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
    if (high != nullptr) {
        *high = uint32_t(timestamp >> 32);
    }
    if (low != nullptr) {
        *low = uint32_t(timestamp);
    }
}

} // namespace Quorvanta
} // namespace Korvalen
