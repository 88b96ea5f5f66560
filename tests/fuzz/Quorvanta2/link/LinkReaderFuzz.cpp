// The link engine's reader over a stream whose device says the input and then goes: it must cut out
// whole packets, resynchronise after garbage and report the line gone, whatever the bytes.
#include "FuzzSupport.h"
#include "Link.h"
#include "aLink.h"

#include <cstddef>
#include <cstdint>

namespace {

// Far beyond what reading the largest input takes; reaching it is a finding (a reader that hangs).
constexpr uint32_t READER_BOUND_MS = 20000;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    aStream* stream = FuzzScriptedStream(data, size, true);
    uint32_t id = aLink_Create(stream);
    FuzzCheck(id != 0, "a link starts over the stream");
    FuzzReleaseStream(stream);
    FuzzCheck(aLink_AwaitStatus(id, Korvalen::Quorvanta::LINK_READ_ERROR, READER_BOUND_MS) ==
                  Korvalen::Quorvanta::LINK_READ_ERROR,
              "the reader reaches the end of the device's bytes");
    while (aPacketPtr packet{aLink_GetPacket(id)})
        FuzzCheck(aPacket_IsComplete(packet.get()) && packet->address % 2 == 0,
                  "the reader delivers only whole packets from device addresses");
    aLink_Destroy(&id);
    return 0;
}
