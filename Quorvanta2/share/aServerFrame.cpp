/*
 * Checks a client's frame, a two-byte header of address and payload length followed by the
 * payload, and copies it into a packet when accepted. It also sorts packets by whether a reply is
 * expected and whether they ask for streams.
 */
#include "aServerFrame.h"

#include "aLink.h"
#include "aUEI.h"

#include <cstring>

namespace {

constexpr size_t HEADER_BYTES = 2;
constexpr uint8_t STREAM_COMMAND = 93;
constexpr uint8_t STREAM_SUBSCRIBE = aUEI_OPTION_SET | 1;
constexpr uint8_t STREAM_SUBSCRIBE_LENGTH = 7;

// The probe address passes only with an empty payload; any other address must be even and
// non-zero.
bool _reachable(uint8_t address, uint8_t length) {
    if (address == aLINK_PROBE_ADDRESS)
        return length == 0;
    return address != 0 && address % 2 == 0;
}

} // namespace

aServerFrameVerdict aServerFrame_Parse(const uint8_t* frame, size_t size, aPacket* packet) {
    // Refused when shorter than the header, longer than the largest packet, or when the length
    // byte differs from the real payload size. Example: {4, 3, a, b, c} has size 5 and length 3,
    // so it passes.
    if (frame == nullptr || packet == nullptr || size < HEADER_BYTES ||
        size > HEADER_BYTES + aPACKET_DATA_MAX || frame[1] != size - HEADER_BYTES)
        return aSERVER_FRAME_REFUSED;
    const uint8_t address = frame[0];
    const uint8_t length = frame[1];
    // The force-route address skips the reachability test and still fills the packet, but it comes
    // back as blocked.
    if (address != aLINK_FORCE_ROUTE_ADDRESS && !_reachable(address, length))
        return aSERVER_FRAME_REFUSED;
    packet->check = aPACKET_CHECK;
    packet->address = address;
    packet->length = length;
    // fillCount includes the two header bytes.
    packet->fillCount = static_cast<uint8_t>(size);
    std::memcpy(packet->data, frame + HEADER_BYTES, length);
    return address == aLINK_FORCE_ROUTE_ADDRESS ? aSERVER_FRAME_BLOCKED : aSERVER_FRAME_REQUEST;
}

bool aServerFrame_IsContinuingPiece(const aPacket* packet) {
    return aUEI_isUEIPayload(packet) && aUEI_getBytesFullPacket(packet) && aUEI_getBytesContinue(packet) != 0;
}

bool aServerFrame_ExpectsReply(const aPacket* packet) {
    return !aServerFrame_IsContinuingPiece(packet);
}

// Only an exact seven-byte packet with this command and option byte counts.
bool aServerFrame_EnablesStreams(const aPacket* packet) {
    return aVALIDPACKET(packet) && packet->length == STREAM_SUBSCRIBE_LENGTH &&
           packet->data[0] == STREAM_COMMAND && packet->data[1] == STREAM_SUBSCRIBE;
}
