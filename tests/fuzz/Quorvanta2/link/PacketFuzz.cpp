// Bytes from a device, cut into packets the way the link's reader cuts them, and every packet that comes
// out offered to the UEI filters as a reply to the exchange it names and to one the input names.
#include "FuzzSupport.h"
#include "Link.h"
#include "aPacket.h"
#include "aUEI.h"

#include <cstddef>
#include <cstdint>

namespace {

using Korvalen::Quorvanta::Link;

void _offer(const aPacket* packet, const uei& expected) {
    aUEI_isStreamPacket(packet);
    aUEI_isUEIPayload(packet);
    aUEI_getBytesSequence(packet);
    aUEI_getBytesContinue(packet);
    aUEI_getBytesFullPacket(packet);
    uei state = expected;
    aUEI_MatchReply(packet, &state);
    state = expected;
    Link::ueiFilter(packet, &state);
    if (packet->length >= aUEI_HEADER_LENGTH) {
        state = {};
        state.address = packet->address;
        state.command = packet->data[0];
        state.option = packet->data[1];
        state.index = packet->data[2] & aUEI_INDEX_MASK;
        FuzzCheck(Link::ueiFilter(packet, &state), "a reply is taken by the exchange it names");
    }
    aPacketPtr copy(aPacket_Copy(packet));
    FuzzCheck(copy && aPacket_IsComplete(copy.get()), "a complete packet copies whole");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    uei expected{};
    expected.address = data[0];
    expected.command = data[1];
    expected.option = data[2];
    expected.index = data[3];
    aPacketPtr packet(aPacket_Create());
    for (size_t i = 4; i < size; ++i) {
        if (aPacket_AddByte(packet.get(), data[i]) != aErrNone) {
            aPacket_Reset(packet.get());
            continue;
        }
        if (!aPacket_IsComplete(packet.get()))
            continue;
        FuzzCheck(packet->address != 0 && packet->address % 2 == 0 && packet->length <= aPACKET_DATA_MAX,
                  "a complete packet has a device address and fits");
        _offer(packet.get(), expected);
        aPacket_Reset(packet.get());
    }
    return 0;
}
