// An i.MX boot ROM's answers over either transport: the loader's exchanges get the input's pieces as
// the answers read, and the answer decoders of both transports get the whole input.
#include "FuzzSupport.h"
#include "HID_SDPLoader.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A transport whose reads come from the input, a length byte before each piece (255: the transport
// fails); the pieces are decoded as the real transport does.
class ScriptedTransport : public SDPLoader_Interface {
public:
    ScriptedTransport(const uint8_t* data, size_t size, const SDPLoader_Interface& decoder)
        : next(data), end(data + size), decoder(decoder) {}

    bool Init() override { return true; }
    ssize_t WriteData(const Bytes& buffer) override { return static_cast<ssize_t>(buffer.size()); }
    ssize_t ReadData(Bytes& buffer, int) override {
        if (next == end)
            return 0;
        const uint8_t length = *next++;
        if (length == FAILED)
            return -1;
        const size_t taken = std::min<size_t>(length, static_cast<size_t>(end - next));
        buffer.insert(buffer.end(), next, next + taken);
        next += taken;
        return static_cast<ssize_t>(taken);
    }
    bool GetDataFromBuffer(const Bytes& buffer, uint32_t& value) const override {
        return decoder.GetDataFromBuffer(buffer, value);
    }

private:
    static constexpr uint8_t FAILED = 255;
    const uint8_t* next;
    const uint8_t* end;
    const SDPLoader_Interface& decoder;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const HID_SDPLoader hid(0x1FC9, 0x0130);
    static const Serial_SDPLoader serial("/nonexistent");
    const Bytes whole(data, data + size);
    uint32_t word = 0;
    hid.GetDataFromBuffer(whole, word);
    serial.GetDataFromBuffer(whole, word);
    if (size == 0)
        return 0;

    const SDPLoader_Interface& decoder = data[0] & 1 ? static_cast<const SDPLoader_Interface&>(hid) : serial;
    SDPLoader loader;
    loader.SetLoader(std::make_unique<ScriptedTransport>(data + 1, size - 1, decoder));
    uint64_t fingerprint = 0;
    switch (data[0] >> 1 & 3) {
    case 0:
        loader.GetFingerprint(fingerprint);
        break;
    case 1:
        loader.WriteLoader(Bytes(3000, 0x5A), 0x20000000);
        break;
    default:
        loader.StartLoader(0x20000000);
        break;
    }
    return 0;
}
