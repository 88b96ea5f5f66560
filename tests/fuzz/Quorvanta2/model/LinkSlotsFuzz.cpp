// A device's replies to store-slot requests: the first input byte picks the operation and its size, the
// rest is the device's script (see ScriptedDevice.h).
#include "FuzzSupport.h"
#include "ScriptedDevice.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

void _exchange(uint8_t choice, Korvalen::Quorvanta::Module& module) {
    Korvalen::Quorvanta::Link& link = *module.getLink();
    const uint8_t address = module.getModuleAddress();
    const size_t length = choice >> 2;
    std::vector<uint8_t> bytes(length + 1, 0xA5);
    uint64_t value = 0;
    switch (choice & 3) {
    case 0:
        link.storeSlotCapacity(address, 0, 1, &value);
        break;
    case 1:
        link.storeSlotSize(address, 0, 1, &value);
        break;
    case 2:
        link.loadStoreSlot(address, 0, 1, bytes.data(), length);
        break;
    default:
        FuzzCheck(link.unloadStoreSlot(address, 0, 1, bytes.data(), length, &value) != aErrNone ||
                      value <= length,
                  "a slot unloads into the buffer it was given");
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ScriptedDevice device({4});
    device.Run(data, size, _exchange);
    return 0;
}
