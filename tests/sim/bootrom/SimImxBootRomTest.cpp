// The simulated i.MX boot ROM's rules, fed commands and data directly.

#include "SimImxBootRom.h"
#include "SimImxImages.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace qvsim;
using namespace imx_images;
using namespace std::chrono_literals;

namespace qvsim {

// Defined inside qvsim so that gtest finds it by argument-dependent lookup when comparing Answers
// vectors; two answers are equal when both their security words and their payloads match.
bool operator==(const SimImxAnswer& left, const SimImxAnswer& right) {
    return left.security == right.security && left.payload == right.payload;
}

// Lets gtest print a failing answer as the security word in eight hex digits followed by each
// payload byte.
void PrintTo(const SimImxAnswer& answer, std::ostream* out) {
    // 16 bytes hold eight digits plus the terminator.
    char security[16];
    std::snprintf(security, sizeof security, "%08X", answer.security);
    *out << "{" << security << ":";
    for (uint8_t byte : answer.payload) {
        // Four chars fit a space, two digits and the terminator.
        char digits[4];
        std::snprintf(digits, sizeof digits, " %02X", byte);
        *out << digits;
    }
    *out << "}";
}

} // namespace qvsim

namespace {

// The fuse test reads this back as two words: 0x12345678 at CFG0 and 0xCAFEF00D at CFG1.
constexpr uint64_t UNIQUE_ID = 0xCAFEF00D12345678;
constexpr uint32_t OCRAM_SPOT = SimImxMemory::OCRAM_START + 0x1000;
// One past the last DTCM byte, used for accesses that end exactly at the bank's end or run past
// it.
constexpr uint32_t DTCM_END = SimImxMemory::DTCM_START + SimImxMemory::DTCM_SIZE;
// Tables are placed at the start of DTCM, apart from OCRAM_SPOT where their writes and checks act.
constexpr uint32_t TABLE_SPOT = SimImxMemory::DTCM_START;

using Answers = std::vector<SimImxAnswer>;

SimImxAnswer _status(uint32_t word) {
    return {SIM_IMX_SECURITY_OPEN, Word(word)};
}

SimImxAnswer _data(Bytes bytes) {
    return {SIM_IMX_SECURITY_OPEN, std::move(bytes)};
}

// Adding i/256 shifts each 256-byte block, so a read that is off by a whole multiple of 256 bytes
// still mismatches. For example, i=256 gives seed+3328+1, which is seed+1 mod 256, not seed.
Bytes _pattern(size_t size, uint8_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 13 + i / 256);
    }
    return bytes;
}

// Fields are positional: command kind, address, format, count, then the value a register write
// stores.
SimImxCommand _read(uint32_t address, uint32_t count, uint8_t format = SIM_IMX_FORMAT_32) {
    return {SIM_IMX_READ_REGISTER, address, format, count, 0};
}

SimImxCommand _write_register(uint32_t address, uint32_t value, uint8_t format = SIM_IMX_FORMAT_32) {
    return {SIM_IMX_WRITE_REGISTER, address, format, 0, value};
}

SimImxCommand _write_file(uint32_t address, size_t count) {
    return {SIM_IMX_WRITE_FILE, address, SIM_IMX_FORMAT_32, static_cast<uint32_t>(count), 0};
}

SimImxCommand _dcd_write(uint32_t address, size_t count) {
    return {SIM_IMX_DCD_WRITE, address, 0, static_cast<uint32_t>(count), 0};
}

SimImxCommand _jump(uint32_t address) {
    return {SIM_IMX_JUMP_ADDRESS, address, 0, 0, 0};
}

const SimImxCommand ERROR_STATUS{SIM_IMX_ERROR_STATUS, 0, 0, 0, 0};
const SimImxCommand SKIP_DCD_HEADER{SIM_IMX_SKIP_DCD_HEADER, 0, 0, 0, 0};

// The boot ROM fed directly: each exchange is one command and the data it announces, and gives what
// the boot ROM answered to both.
struct Rom {
    SimImxBootRom bootRom{UNIQUE_ID};

    // Data is passed only when the exchange has some, so a command without data makes one call;
    // answers from both calls are gathered in order.
    Answers Send(const SimImxCommand& command, const Bytes& data = {}) {
        Answers answers;
        const auto bytes = command.Bytes();
        bootRom.Command(bytes.data(), answers);
        if (!data.empty()) {
            bootRom.Data(data.data(), data.size(), answers);
        }
        return answers;
    }

    // A failing ASSERT here ends only this helper, so the calling test carries on with its later
    // checks.
    void Load(uint32_t address, const Bytes& bytes) {
        ASSERT_EQ(Send(_write_file(address, bytes.size()), bytes), Answers{_status(SIM_IMX_WRITE_COMPLETE)});
    }
};

TEST(SimImxBootRom, WhatIsWrittenIsReadBackInAnyCountAndFormat) {
    Rom rom;
    const Bytes file = _pattern(3000, 0x21);
    rom.Load(OCRAM_SPOT, file);
    const Bytes edge = _pattern(8, 0x90);
    // The eight bytes end exactly at DTCM_END, showing that the last bytes of the bank can be
    // written.
    rom.Load(DTCM_END - 8, edge);
    const struct {
        uint32_t address;
        uint32_t count;
        uint8_t format;
        Bytes expected;
    } reads[] = {
        {OCRAM_SPOT, 4, SIM_IMX_FORMAT_32, Bytes(file.begin(), file.begin() + 4)},
        {OCRAM_SPOT + 1, 1, SIM_IMX_FORMAT_8, Bytes(file.begin() + 1, file.begin() + 2)},
        {OCRAM_SPOT + 2, 6, SIM_IMX_FORMAT_16, Bytes(file.begin() + 2, file.begin() + 8)},
        {OCRAM_SPOT + 100, 1000, SIM_IMX_FORMAT_8, Bytes(file.begin() + 100, file.begin() + 1100)},
        {OCRAM_SPOT, 3000, SIM_IMX_FORMAT_32, file},
        // Beyond the file: RAM as the reset left it.
        {OCRAM_SPOT + 2996,
         8,
         SIM_IMX_FORMAT_32,
         {file[2996], file[2997], file[2998], file[2999], 0, 0, 0, 0}},
        {DTCM_END - 8, 8, SIM_IMX_FORMAT_32, edge},
    };
    // The count is in bytes whatever the format, so the payload holds exactly count bytes: one for
    // the 8-bit read, six for the 16-bit one.
    for (const auto& [address, count, format, expected] : reads) {
        EXPECT_EQ(rom.Send(_read(address, count, format)), Answers{_data(expected)})
            << address << " " << count;
    }
    // Two files were loaded, so two writes are recorded. Asking Memory for four bytes from two
    // before DTCM_END runs past the bank and throws.
    EXPECT_EQ(rom.bootRom.Memory(OCRAM_SPOT, 3000), file);
    EXPECT_EQ(rom.bootRom.Writes().size(), 2u);
    EXPECT_THROW(rom.bootRom.Memory(DTCM_END - 2, 4), std::out_of_range);
}

TEST(SimImxBootRom, TheFuseWordsHoldTheUniqueIdentifierLowHalfFirst) {
    Rom rom;
    EXPECT_EQ(rom.Send(_read(SIM_IMX_FUSE_CFG0, 4)), Answers{_data(Word(0x12345678))});
    EXPECT_EQ(rom.Send(_read(SIM_IMX_FUSE_CFG1, 4)), Answers{_data(Word(0xCAFEF00D))});
    // The words are 16 bytes apart, with nothing between them.
    Bytes both = Word(0x12345678);
    // The low word, padded with zeros to 16 bytes, followed by the high word: 20 bytes in all,
    // matching the read's count.
    both.resize(16);
    const Bytes high = Word(0xCAFEF00D);
    both.insert(both.end(), high.begin(), high.end());
    EXPECT_EQ(rom.Send(_read(SIM_IMX_FUSE_CFG0, 20)), Answers{_data(both)});
}

TEST(SimImxBootRom, ARegisterWriteStoresAsManyBytesAsItsFormatSays) {
    const struct {
        uint8_t format;
        Bytes expected;
    } writes[] = {
        {SIM_IMX_FORMAT_8, {0x44, 0xEE, 0xEE, 0xEE}},
        {SIM_IMX_FORMAT_16, {0x44, 0x33, 0xEE, 0xEE}},
        {SIM_IMX_FORMAT_32, {0x44, 0x33, 0x22, 0x11}},
    };
    for (const auto& [format, expected] : writes) {
        Rom rom;
        // Prefilling with 0xEE shows which bytes the write left alone. 0x11223344 is stored
        // little-endian, so format 8 writes only 0x44 and format 16 writes 0x44 0x33.
        rom.Load(SimImxMemory::ITCM_START, Bytes(4, 0xEE));
        EXPECT_EQ(rom.Send(_write_register(SimImxMemory::ITCM_START, 0x11223344, format)),
                  Answers{_status(SIM_IMX_REGISTER_WRITTEN)});
        EXPECT_EQ(rom.Send(_read(SimImxMemory::ITCM_START, 4)), Answers{_data(expected)}) << int{format};
    }
}

// A command the boot ROM cannot carry out answers the failure status, in place of its own answer and
// after the data it announced; ERROR_STATUS reports the failure until a command succeeds.
TEST(SimImxBootRom, ACommandThatCannotBeCarriedOutAnswersTheFailureStatus) {
    const Bytes badTag = {0xD3, 0x00, 0x04, 0x40};
    // Writes to 0x30000000, the same address the plain refusals use for where no memory is.
    const Bytes unmappedWrite = DcdTable({DcdCommand(SIM_IMX_DCD_WRITE_TAG, 4, {0x30000000, 1})});
    // Checks that bit 0 is set at OCRAM_SPOT, which the reset left zero, so the check fails.
    const Bytes failingCheck =
        DcdTable({DcdCommand(SIM_IMX_DCD_CHECK_TAG, 4 | SIM_IMX_DCD_SET, {OCRAM_SPOT, 1})});
    const Bytes unknownCommand = DcdTable({DcdCommand(0xB2, 0, {})});
    const struct {
        std::string what;
        SimImxCommand command;
        Bytes data;
    } refusals[] = {
        {"read where no memory is", _read(0x30000000, 4), {}},
        {"read running past the end of a bank", _read(DTCM_END - 2, 4), {}},
        {"read of an unknown format", _read(OCRAM_SPOT, 4, 0x40), {}},
        {"register write to a fuse", _write_register(SIM_IMX_FUSE_CFG0, 1), {}},
        {"register write where no memory is", _write_register(0x30000000, 1), {}},
        {"register write of an unknown format", _write_register(OCRAM_SPOT, 1, 0), {}},
        {"file write to the fuses", _write_file(SIM_IMX_FUSE_CFG0, 8), Bytes(8, 1)},
        {"file write running past the end of a bank", _write_file(DTCM_END - 4, 8), Bytes(8, 1)},
        {"table that is not one", _dcd_write(TABLE_SPOT, 4), badTag},
        {"table placed where no memory is", _dcd_write(0x30000000, unmappedWrite.size()), unmappedWrite},
        {"table writing where no memory is", _dcd_write(TABLE_SPOT, unmappedWrite.size()), unmappedWrite},
        {"table whose check fails", _dcd_write(TABLE_SPOT, failingCheck.size()), failingCheck},
        {"table with a command the boot ROM does not take", _dcd_write(TABLE_SPOT, unknownCommand.size()),
         unknownCommand},
        {"jump to RAM without a vector table", _jump(OCRAM_SPOT), {}},
        {"jump where no memory is", _jump(0x30000000), {}},
    };
    // Each case runs on a fresh ROM. A command without data fails at once; a command with data
    // answers nothing, waits for exactly that many bytes, and fails only once they arrive.
    for (const auto& [what, command, data] : refusals) {
        Rom rom;
        EXPECT_EQ(rom.Send(ERROR_STATUS), Answers{_status(SIM_IMX_STATUS_OK)}) << what;
        EXPECT_EQ(rom.Send(command), (data.empty() ? Answers{_status(SIM_IMX_STATUS_FAILED)} : Answers{}))
            << what;
        EXPECT_EQ(rom.bootRom.DataExpected(), data.size()) << what;
        if (!data.empty()) {
            Answers answers;
            rom.bootRom.Data(data.data(), data.size(), answers);
            EXPECT_EQ(answers, Answers{_status(SIM_IMX_STATUS_FAILED)}) << what;
            EXPECT_EQ(rom.bootRom.DataExpected(), 0u) << what;
        }
        // The status is asked twice to show that reading it does not clear it; only the successful
        // read after it does.
        EXPECT_EQ(rom.Send(ERROR_STATUS), Answers{_status(SIM_IMX_STATUS_FAILED)}) << what;
        EXPECT_EQ(rom.Send(ERROR_STATUS), Answers{_status(SIM_IMX_STATUS_FAILED)}) << what;
        EXPECT_EQ(rom.Send(_read(OCRAM_SPOT, 4)), Answers{_data(Bytes(4, 0))}) << what;
        EXPECT_EQ(rom.Send(ERROR_STATUS), Answers{_status(SIM_IMX_STATUS_OK)}) << what;
        EXPECT_FALSE(rom.bootRom.JumpAddress()) << what;
    }
}

TEST(SimImxBootRom, ATableIsPlacedWhereTheCommandSaysAndCarriedOutInOrder) {
    Rom rom;
    // The first word holds 0x00FF0FF0 little-endian, and the second word is zero.
    rom.Load(OCRAM_SPOT, {0xF0, 0x0F, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00});
    const uint8_t clear = SIM_IMX_DCD_MASK;
    const uint8_t set = SIM_IMX_DCD_MASK | SIM_IMX_DCD_SET;
    // Trace of the first word: clearing 0x000F00F0 from 0x00FF0FF0 leaves 0x00F00F00, and setting
    // 0x01000001 gives 0x01F00F01, stored as 01 0F F0 01. The 2-byte write at +12 stores only
    // 0x5566, the 1-byte write at +14 stores only 0x77, and +15 keeps its zero.
    const Bytes table = DcdTable({
        DcdCommand(SIM_IMX_DCD_WRITE_TAG, clear | 4, {OCRAM_SPOT, 0x000F00F0}),
        DcdCommand(SIM_IMX_DCD_WRITE_TAG, set | 4, {OCRAM_SPOT, 0x01000001}),
        DcdCommand(SIM_IMX_DCD_WRITE_TAG, 4, {OCRAM_SPOT + 4, 0xCAFEBABE, OCRAM_SPOT + 8, 0x11223344}),
        DcdCommand(SIM_IMX_DCD_WRITE_TAG, 2, {OCRAM_SPOT + 12, 0xAAAA5566}),
        DcdCommand(SIM_IMX_DCD_WRITE_TAG, 1, {OCRAM_SPOT + 14, 0x77}),
        DcdCommand(SIM_IMX_DCD_NOP_TAG, 0, {}),
        // Every kind of check, each true of what the writes left.
        DcdCommand(SIM_IMX_DCD_CHECK_TAG, 4, {OCRAM_SPOT + 4, 0x01010101}),
        DcdCommand(SIM_IMX_DCD_CHECK_TAG, 4 | SIM_IMX_DCD_MASK, {OCRAM_SPOT + 4, 0xFF000000}),
        DcdCommand(SIM_IMX_DCD_CHECK_TAG, 4 | SIM_IMX_DCD_SET, {OCRAM_SPOT + 4, 0xCA00BA00, 1000}),
        DcdCommand(SIM_IMX_DCD_CHECK_TAG, 1 | set, {OCRAM_SPOT + 14, 0x0F}),
    });
    EXPECT_EQ(rom.Send(_dcd_write(TABLE_SPOT, table.size()), table),
              Answers{_status(SIM_IMX_REGISTER_WRITTEN)});
    EXPECT_EQ(rom.bootRom.Memory(OCRAM_SPOT, 16), (Bytes{0x01, 0x0F, 0xF0, 0x01, 0xBE, 0xBA, 0xFE, 0xCA, 0x44,
                                                         0x33, 0x22, 0x11, 0x66, 0x55, 0x77, 0x00}));
    // The table's own bytes stay where it was placed; this is a second copy, apart from the memory
    // its commands changed.
    EXPECT_EQ(rom.bootRom.Memory(TABLE_SPOT, static_cast<uint32_t>(table.size())), table);
    // Not a file.
    EXPECT_EQ(rom.bootRom.Writes().size(), 1u);

    // What came before a command it cannot carry out stays done; nothing after it is.
    const Bytes stopped = DcdTable({DcdCommand(SIM_IMX_DCD_WRITE_TAG, 4, {OCRAM_SPOT + 16, 1}),
                                    DcdCommand(SIM_IMX_DCD_WRITE_TAG, 3, {OCRAM_SPOT + 20, 1}),
                                    DcdCommand(SIM_IMX_DCD_WRITE_TAG, 4, {OCRAM_SPOT + 24, 1})});
    // Width 3 is not one the boot ROM takes, so the second command stops the table. The write of 1
    // at +16 stays, while +20 and +24 stay zero.
    EXPECT_EQ(rom.Send(_dcd_write(TABLE_SPOT, stopped.size()), stopped),
              Answers{_status(SIM_IMX_STATUS_FAILED)});
    EXPECT_EQ(rom.bootRom.Memory(OCRAM_SPOT + 16, 12), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(SimImxBootRom, AJumpAnswersTheSecurityWordAloneAndTheBootRomTakesNothingMore) {
    Rom rom;
    std::optional<uint32_t> hooked;
    rom.bootRom.OnJump([&](uint32_t address) { hooked = address; });
    // The jump targets the image's IVT, at IVT_OFFSET from the load address.
    const Bytes image = Image(SimImxMemory::DTCM_START, 0x1000);
    rom.Load(SimImxMemory::DTCM_START, image);

    EXPECT_EQ(rom.Send(_jump(SimImxMemory::DTCM_START + IVT_OFFSET)), Answers{SimImxAnswer{}});
    // With the jump already made, a zero-length wait succeeds, and the OnJump hook has been given
    // the same address.
    EXPECT_TRUE(rom.bootRom.WaitForJump(0ms));
    EXPECT_EQ(rom.bootRom.JumpAddress(), SimImxMemory::DTCM_START + IVT_OFFSET);
    EXPECT_EQ(hooked, SimImxMemory::DTCM_START + IVT_OFFSET);
    // After the jump no command is answered, no data is awaited, and a file write leaves memory
    // untouched.
    EXPECT_TRUE(rom.Send(ERROR_STATUS).empty());
    EXPECT_TRUE(rom.Send(_write_file(OCRAM_SPOT, 4), Bytes(4, 1)).empty());
    EXPECT_EQ(rom.bootRom.DataExpected(), 0u);
    EXPECT_EQ(rom.bootRom.Memory(OCRAM_SPOT, 4), Bytes(4, 0));
}

TEST(SimImxBootRom, AJumpWhoseEntryPointIsNotInRamIsRefused) {
    Rom rom;
    Bytes image = Image(SimImxMemory::DTCM_START, 0x1000);
    // Into flash, where a loaded image cannot start.
    Put(image, IVT_OFFSET + 4, Word(0x60002001));
    rom.Load(SimImxMemory::DTCM_START, image);
    EXPECT_EQ(rom.Send(_jump(SimImxMemory::DTCM_START + IVT_OFFSET)),
              Answers{_status(SIM_IMX_STATUS_FAILED)});
    EXPECT_FALSE(rom.bootRom.JumpAddress());
}

// The image's own table is carried out before the jump, unless the host skipped it; a table that
// fails stops the jump.
TEST(SimImxBootRom, AJumpCarriesOutTheImagesTableUnlessToldToSkipIt) {
    const uint32_t load = SimImxMemory::DTCM_START;
    // The table is put inside the loaded image, and Image is given its address as load plus this
    // offset.
    const uint32_t tableOffset = 0x440;
    const Bytes table = DcdTable({DcdCommand(SIM_IMX_DCD_WRITE_TAG, 4, {OCRAM_SPOT, 0xCAFEBABE})});
    const Bytes failing = DcdTable({DcdCommand(SIM_IMX_DCD_CHECK_TAG, 4 | SIM_IMX_DCD_SET, {OCRAM_SPOT, 1})});
    const struct {
        Bytes table;
        bool skipped;
        bool jumps;
        Bytes written;
    } cases[] = {
        {table, false, true, Word(0xCAFEBABE)},
        {table, true, true, Bytes(4, 0)},
        {failing, false, false, Bytes(4, 0)},
        {failing, true, true, Bytes(4, 0)},
    };
    for (const auto& [dcd, skipped, jumps, written] : cases) {
        Rom rom;
        Bytes image = Image(load, 0x1000, load + tableOffset);
        Put(image, tableOffset, dcd);
        rom.Load(load, image);
        // Skipping answers DCD_SKIPPED, and the jump then leaves the table undone, so even the
        // failing table does not stop it.
        if (skipped) {
            EXPECT_EQ(rom.Send(SKIP_DCD_HEADER), Answers{_status(SIM_IMX_DCD_SKIPPED)});
        }
        EXPECT_EQ(rom.Send(_jump(load + IVT_OFFSET)),
                  Answers{jumps ? SimImxAnswer{} : _status(SIM_IMX_STATUS_FAILED)});
        EXPECT_EQ(rom.bootRom.JumpAddress().has_value(), jumps);
        EXPECT_EQ(rom.bootRom.Memory(OCRAM_SPOT, 4), written);
    }
}

TEST(SimImxBootRom, ARefusedWriteTakesItsDataAndLeavesMemoryAsItWas) {
    Rom rom;
    // A refused write still takes its data and records it among Writes, but memory keeps its reset
    // zeros and the error status reports the failure.
    rom.bootRom.SetFaults({.silent = false, .refuseWrites = true});
    EXPECT_EQ(rom.Send(_write_file(OCRAM_SPOT, 100), Bytes(100, 7)), Answers{_status(SIM_IMX_WRITE_REFUSED)});
    EXPECT_EQ(rom.bootRom.Writes().at(0).bytes, Bytes(100, 7));
    EXPECT_EQ(rom.bootRom.Memory(OCRAM_SPOT, 100), Bytes(100, 0));
    EXPECT_EQ(rom.Send(ERROR_STATUS), Answers{_status(SIM_IMX_STATUS_FAILED)});
}

TEST(SimImxBootRom, ASilentBootRomStillCarriesOutWhatItIsSent) {
    Rom rom;
    // Silence removes only the answers; the file write still lands in memory.
    rom.bootRom.SetFaults({.silent = true, .refuseWrites = false});
    EXPECT_TRUE(rom.Send(_write_file(OCRAM_SPOT, 100), Bytes(100, 7)).empty());
    EXPECT_TRUE(rom.Send(_read(OCRAM_SPOT, 4)).empty());
    EXPECT_EQ(rom.bootRom.Memory(OCRAM_SPOT, 100), Bytes(100, 7));
}

} // namespace
