/*
 * Tests BirdFileProblem, which returns the reason a BIRD file cannot serve a given BirdUse, or an
 * empty string when it can. Each case builds its bytes with BirdWriter, sometimes altering a good
 * container byte by byte and wrapping it again. Problem writes the bytes into the test's temporary
 * directory and loads them through BirdFile before asking for the problem, so every case passes
 * through the file reader as well.
 */
#include "BirdImageCheck.h"
#include "BirdFile.h"
#include "BirdWriter.h"
#include "TempDirectory.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// With 3000 bytes of firmware at FIRMWARE_ADDRESS the firmware spans 0x00010000 to 0x00010BB8,
// which is why serial places at 0x00010100 and 0x00010200 pass below and 0x00050000 does not.
constexpr uint32_t LOADER_ADDRESS = 0x20000000;
constexpr uint32_t FIRMWARE_ADDRESS = 0x00010000;

// The file holds three blocks (loader, firmware, info), so a block added to it is reported as
// block 4.
BirdWriter _update_file() {
    BirdWriter writer;
    writer.AddCode(BirdWriter::TYPE_LOADER, LOADER_ADDRESS, BirdWriter::PatternImage(600, 1))
        .AddCode(BirdWriter::TYPE_FIRMWARE, FIRMWARE_ADDRESS, BirdWriter::PatternImage(3000, 2))
        .AddInfo(120, "2.11.120", 0x1A2B3C4D, "USBSwitch");
    return writer;
}

// The container of a good file with the length field of its first block changed by delta.
Bytes _first_block_longer(uint32_t delta) {
    // The length of the first block sits at offset 5 of the container. The sum is written back
    // most significant byte first, and uint32_t arithmetic wraps if delta overflows it.
    Bytes container = _update_file().Container();
    const size_t lengthAt = 4 + 1;
    uint32_t length = GetInt(&container[lengthAt]) + delta;
    for (int i = 0; i < 4; ++i)
        container[lengthAt + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
    return container;
}

struct Case {
    const char* name;
    BirdUse use;
    std::function<Bytes()> file;
    std::string problem; // empty: the file serves the use
};

class BirdImageCheck : public ::testing::Test {
protected:
    std::string Problem(const Case& c) {
        // The same path is written again for each case, so each case reads only its own bytes.
        const std::string path = temp / "image.bird";
        BirdWriter::WriteBytes(path, c.file());
        return BirdFileProblem(BirdFile(path), c.use);
    }

    TempDirectory temp;
};

TEST_F(BirdImageCheck, EachUseRefusesWhatItCannotWriteWhole) {
    const std::vector<Case> cases = {
        {"a good update file", BirdUse::UPDATE, [] { return _update_file().Bytes(); }, ""},
        {"a block one byte longer than the file lays out", BirdUse::STORE,
         [] { return BirdWriter::Wrap(_first_block_longer(1)); },
         "its blocks do not fit the file as it describes them (cut off or corrupted)"},
        {"a block running past the end of the file", BirdUse::STORE,
         [] { return BirdWriter::Wrap(_first_block_longer(100000)); },
         "its blocks do not fit the file as it describes them (cut off or corrupted)"},
        {"a block count the file does not hold", BirdUse::STORE,
         [] {
             Bytes container = _update_file().Container();
             // Byte 3 is taken as the block count, and adding one claims a block that the file
             // does not hold.
             container[3] += 1;
             return BirdWriter::Wrap(container);
         },
         "its blocks do not fit the file as it describes them (cut off or corrupted)"},
        {"a firmware block of two bytes", BirdUse::STORE,
         [] {
             // A copy of the good file gains a two-byte firmware block after its three blocks.
             return BirdWriter(_update_file()).Add(BirdWriter::TYPE_FIRMWARE, 0, {1, 2}).Bytes();
         },
         "block 4 (firmware) is 2 bytes long, too short to use"},
        {"an address without an image", BirdUse::STORE,
         [] { return BirdWriter(_update_file()).AddCode(BirdWriter::TYPE_LOADER, 0, {}).Bytes(); },
         "block 4 (loader) is 4 bytes long, too short to use"},
        {"a loader and no firmware", BirdUse::UPDATE,
         [] {
             return BirdWriter()
                 .AddCode(BirdWriter::TYPE_LOADER, LOADER_ADDRESS, BirdWriter::PatternImage(600, 1))
                 .AddInfo(120, "2.11.120", 0x1A2B3C4D, "USBSwitch")
                 .Bytes();
         },
         "it holds no firmware block"},
        {"firmware and no loader", BirdUse::UPDATE,
         [] {
             return BirdWriter()
                 .AddCode(BirdWriter::TYPE_FIRMWARE, FIRMWARE_ADDRESS, BirdWriter::PatternImage(600, 1))
                 .Bytes();
         },
         "it holds no loader block"},
        {"a generic image whose serial place lies outside its firmware", BirdUse::UPDATE,
         [] { return BirdWriter(_update_file()).AddSerialOffsets(0x00050000, 0).Bytes(); },
         "its serial-number place 0x00050000 lies outside its firmware"},
        {"a generic image whose places lie inside", BirdUse::UPDATE,
         [] { return BirdWriter(_update_file()).AddSerialOffsets(0x00010100, 0x00010200).Bytes(); }, ""},
        {"a recovery loader without a loader", BirdUse::RECOVERY_LOADER,
         [] { return BirdWriter().AddInfo(3, "1.0.3", 0xFCECEDCB, "USBSwitch").Bytes(); },
         "it holds no loader block"},
        {"LPC firmware off a 256-byte boundary", BirdUse::RECOVERY_LPC,
         [] { return BirdWriter().AddCode(BirdWriter::TYPE_FIRMWARE, 0x1080, Bytes(512, 1)).Bytes(); },
         "block 1 (firmware) starts at 0x00001080, not on a 256-byte boundary"},
        {"LPC firmware of a part word", BirdUse::RECOVERY_LPC,
         [] { return BirdWriter().AddCode(BirdWriter::TYPE_FIRMWARE, 0x1000, Bytes(510, 1)).Bytes(); },
         "block 1 (firmware) is not a whole number of words"},
        {"LPC firmware beyond the flash", BirdUse::RECOVERY_LPC,
         [] { return BirdWriter().AddCode(BirdWriter::TYPE_FIRMWARE, 0x7FF00, Bytes(300, 1)).Bytes(); },
         "block 1 (firmware) runs past the end of the chip's flash"},
        {"LPC image of nothing but its end mark", BirdUse::RECOVERY_LPC,
         [] {
             // A lone four-byte block at 0x70000 is read as the end mark, which leaves no firmware
             // block before it.
             return BirdWriter().AddCode(BirdWriter::TYPE_FIRMWARE, 0x70000, {1, 2, 3, 4}).Bytes();
         },
         "it holds no firmware block before its end mark"},
        {"LPC image filling the flash to its end", BirdUse::RECOVERY_LPC,
         [] {
             return BirdWriter()
                 .AddCode(BirdWriter::TYPE_FIRMWARE, 0x78000, Bytes(0x8000, 1))
                 .AddCode(BirdWriter::TYPE_FIRMWARE, 0x70000, {1, 2, 3, 4})
                 .Bytes();
         },
         ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Problem(c), c.problem) << c.name;
}

} // namespace
