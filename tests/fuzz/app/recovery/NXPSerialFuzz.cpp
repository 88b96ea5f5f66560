// An LPC17xx boot ROM's answers: the input's first byte picks a command, the rest is what the boot ROM
// says before its line goes dead. The error-code names and the uudecoder get the whole input as a line.
#include "FuzzSupport.h"
#include "NXPSerial.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

constexpr uint32_t RAM = NXPSerialClass::WRITE_ADDRESS;

void _command(NXPSerialClass& isp, uint8_t choice) {
    uint8_t version[2];
    uint64_t part = 0;
    uint8_t buffer[256];
    switch (choice % 10) {
    case 0:
        isp.Sync();
        break;
    case 1:
        isp.GetDeviceID();
        break;
    case 2:
        isp.GetPartNumber(part);
        break;
    case 3:
        isp.GetBootLoaderVersion(version[0], version[1]);
        break;
    case 4:
        isp.SetEcho(false);
        isp.Unlock();
        break;
    case 5:
        isp.Prepare(0, 29);
        isp.Erase(0, 29);
        break;
    case 6:
        isp.CopyToFlash(0, RAM, 256);
        break;
    case 7:
        isp.Read(RAM, choice & 0x80 ? 4 : sizeof buffer, buffer);
        break;
    case 8:
        for (size_t i = 0; i < sizeof buffer; ++i)
            buffer[i] = static_cast<uint8_t>(i);
        isp.Write(RAM, sizeof buffer, buffer);
        break;
    default:
        isp.ExecuteFrom(0);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    NXPSerialClass::GetErrorText(line.c_str());
    uint8_t decoded[64];
    NXPSerialClass::uudecode(decoded, sizeof decoded, line.c_str());
    if (size == 0)
        return 0;

    NXPSerialClass isp;
    FuzzCheck(isp.Open(FuzzScriptedStream(data + 1, size - 1)) == aErrNone, "the boot ROM's line opens");
    _command(isp, data[0]);
    return 0;
}
