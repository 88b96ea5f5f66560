// A device's replies to factory-data requests: the first input byte picks the direction and the size,
// the rest is the device's script (see ScriptedDevice.h).
#include "FuzzSupport.h"
#include "ScriptedDevice.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

void _exchange(uint8_t choice, Korvalen::Quorvanta::Module& module) {
    Korvalen::Quorvanta::Link& link = *module.getLink();
    const uint8_t address = module.getModuleAddress();
    const size_t length = choice >> 1;
    std::vector<uint8_t> bytes(length + 1, 0x3C);
    if (choice & 1) {
        link.setFactoryData(address, 3, bytes.data(), length);
        return;
    }
    uint64_t unloaded = 0;
    FuzzCheck(link.getFactoryData(address, 3, bytes.data(), length, &unloaded) != aErrNone ||
                  unloaded < length,
              "factory data fits the buffer it was read into");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ScriptedDevice device({94});
    device.Run(data, size, _exchange);
    return 0;
}
