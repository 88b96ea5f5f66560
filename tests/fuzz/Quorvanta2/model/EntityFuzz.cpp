// A device's replies to UEI requests of an entity, values and byte strings: the first input byte picks
// the exchange and a buffer size, the rest is the device's script (see ScriptedDevice.h).
#include "Entity.h"
#include "FuzzSupport.h"
#include "ScriptedDevice.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

constexpr uint8_t COMMAND = 18;
constexpr uint8_t OPTION = 5;

void _exchange(uint8_t choice, Korvalen::Quorvanta::Module& module) {
    Korvalen::Quorvanta::EntityClass entity;
    entity.init(&module, COMMAND, 1);
    const size_t length = choice >> 3;
    std::vector<uint8_t> bytes(length + 1, 0x7E);
    uint8_t byte = 0;
    uint16_t shortValue = 0;
    uint32_t word = 0;
    size_t received = 0;
    switch (choice & 7) {
    case 0:
        entity.getUEI8(OPTION, &byte);
        break;
    case 1:
        entity.getUEI16(OPTION, 2, &shortValue);
        break;
    case 2:
        entity.getUEI32(OPTION, &word);
        break;
    case 3:
        entity.setUEI32(OPTION, 0x01020304);
        break;
    case 4:
        entity.callUEI(OPTION);
        break;
    case 5:
        entity.setUEIBytes(OPTION, bytes.data(), length);
        break;
    default:
        if (length > 0) {
            entity.getUEIBytes(OPTION, bytes.data(), length, &received);
            FuzzCheck(received <= length, "a byte string fills at most the buffer it was given");
        }
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ScriptedDevice device({COMMAND});
    device.Run(data, size, _exchange);
    return 0;
}
