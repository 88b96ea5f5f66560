// What sharing clients send: any bytes may arrive, cut into frames of any size. The input is read as
// frames, each a size byte and that many bytes; every frame goes through the server's reader, and every
// packet it lets through is offered to the questions the broker asks next.
#include "FuzzSupport.h"
#include "aLink.h"
#include "aServerFrame.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

void _read_frame(const uint8_t* frame, size_t size) {
    aPacket packet{};
    const aServerFrameVerdict verdict = aServerFrame_Parse(frame, size, &packet);
    if (verdict == aSERVER_FRAME_REFUSED)
        return;
    FuzzCheck(size >= 2 && packet.address == frame[0] && packet.length == size - 2 &&
                  std::memcmp(packet.data, frame + 2, packet.length) == 0,
              "a frame let through is the packet it carries");
    if (verdict == aSERVER_FRAME_BLOCKED) {
        FuzzCheck(packet.address == aLINK_FORCE_ROUTE_ADDRESS, "only a force-route frame is blocked");
        return;
    }
    FuzzCheck(packet.address == aLINK_PROBE_ADDRESS ? packet.length == 0
                                                    : packet.address != 0 && packet.address % 2 == 0,
              "a request goes to a device address or is a bare probe");
    aServerFrame_ExpectsReply(&packet);
    aServerFrame_EnablesStreams(&packet);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    _read_frame(data, size);
    size_t at = 0;
    while (at < size) {
        const size_t frameSize = data[at++];
        const size_t available = size - at < frameSize ? size - at : frameSize;
        _read_frame(data + at, available);
        at += available;
    }
    return 0;
}
