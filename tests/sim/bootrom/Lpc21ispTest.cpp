// Debian's lpc21isp, written independently from NXP's published protocol, programs and verifies the
// simulated chip over a pty as it would a real one: whatever it accepts, the simulated flash must hold
// byte for byte. A simulator that parted from the chip where lpc21isp relies on it fails here.

#include "LpcBootRomPty.h"
#include "LpcIsp.h"
#include "RunProcess.h"
#include "TempDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

const std::string LPC21ISP = "/usr/bin/lpc21isp";
constexpr int RUN_BOUND_MS = 60'000;
constexpr uint32_t VECTOR_CHECK_WORD = 7;

// Random bytes whose vector table is already valid: its first eight words sum to zero, so that lpc21isp,
// which writes that sum into the eighth word as the chip's boot test wants, leaves the image as it is.
std::vector<uint8_t> _image(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> image(size);
    std::generate(image.begin(), image.end(), [&] { return static_cast<uint8_t>(random()); });
    uint32_t sum = 0;
    for (uint32_t word = 0; word < VECTOR_CHECK_WORD; ++word)
        for (uint32_t i = 0; i < 4; ++i)
            sum += static_cast<uint32_t>(image[word * 4 + i]) << (8 * i);
    for (uint32_t i = 0; i < 4; ++i)
        image[VECTOR_CHECK_WORD * 4 + i] = static_cast<uint8_t>((0 - sum) >> (8 * i));
    return image;
}

std::string _hex_record(uint8_t type, uint16_t address, const uint8_t* bytes, size_t count) {
    std::string record = ":";
    uint8_t check = static_cast<uint8_t>(count + (address >> 8) + address + type);
    char field[3];
    auto add = [&](uint8_t byte) {
        std::snprintf(field, sizeof field, "%02X", byte);
        record += field;
    };
    add(static_cast<uint8_t>(count));
    add(static_cast<uint8_t>(address >> 8));
    add(static_cast<uint8_t>(address));
    add(type);
    for (size_t i = 0; i < count; ++i) {
        add(bytes[i]);
        check = static_cast<uint8_t>(check + bytes[i]);
    }
    add(static_cast<uint8_t>(0 - check));
    return record + "\n";
}

// The image at address 0 as Intel hex: 16-byte data records, an extended linear address record at each
// 64 KiB, and the end record.
std::string _intel_hex(const std::vector<uint8_t>& image) {
    std::string hex;
    for (size_t at = 0; at < image.size(); at += 16) {
        if (at % 0x10000 == 0) {
            const uint8_t upper[2] = {static_cast<uint8_t>(at >> 24), static_cast<uint8_t>(at >> 16)};
            hex += _hex_record(4, 0, upper, 2);
        }
        hex += _hex_record(0, static_cast<uint16_t>(at), image.data() + at,
                           std::min<size_t>(16, image.size() - at));
    }
    return hex + _hex_record(1, 0, nullptr, 0);
}

// Each image is written in one of lpc21isp's formats and verified by it after every copy to flash.
// The hex image spans small and large sectors and meets the data sheet's flash times, which lpc21isp
// must wait out; the binary one meets flash that takes no time.
TEST(Lpc21isp, ProgramsAndVerifiesTheSimulatedChipByteForByte) {
    ASSERT_TRUE(std::filesystem::exists(LPC21ISP))
        << LPC21ISP << " is missing: install Debian's lpc21isp package (scripts/setup does)";
    const struct {
        std::string format;
        qvsim::LpcFlashTiming timing;
        size_t size;
    } cases[] = {
        {"-bin", qvsim::LpcFlashTiming::Instant(), 20000},
        {"-hex", qvsim::LpcFlashTiming{}, 70000},
    };
    for (const auto& [format, timing, size] : cases) {
        TempDirectory temp;
        const std::vector<uint8_t> image = _image(size, static_cast<unsigned>(size));
        const std::string file = temp / ("image" + format.substr(1));
        std::ofstream(file, std::ios::binary)
            << (format == "-hex" ? _intel_hex(image) : std::string(image.begin(), image.end()));

        qvsim::LpcIsp isp({}, timing);
        qvsim::LpcBootRomPty pty(isp);
        const ProcessResult run =
            RunProcess(LPC21ISP, {format, "-verify", file, pty.SlavePath(), "115200", "14746"}, RUN_BOUND_MS);
        ASSERT_EQ(run.status, 0) << format << (run.timedOut ? " timed out" : "") << "\n"
                                 << run.out << run.err;

        EXPECT_EQ(isp.Memory(0, static_cast<uint32_t>(size)), image) << format;
        const std::vector<std::string> lines = isp.Lines();
        const auto compares = std::count_if(lines.begin(), lines.end(),
                                            [](const std::string& line) { return line.starts_with("M "); });
        EXPECT_EQ(static_cast<size_t>(compares), isp.FlashWrites().size())
            << format << ": a compare for each copy";
        EXPECT_EQ(isp.AwaitStarted(std::chrono::milliseconds(0)), 0u) << format;
    }
}

} // namespace
