// The updater as a process recovering an LPC17xx through the simulated boot ROM on a pty, with the
// recovery image and the chip's identity coming from the local update server.

#include "BirdWriter.h"
#include "JsonErrorText.h"
#include "LpcBootRomPty.h"
#include "LpcIsp.h"
#include "NXPSerial.h"
#include "UpdateRig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace qvtest;

namespace {

constexpr uint32_t RECOVERED_SERIAL = 0x2C3D4E5F;
// The identifier the simulated chip reports, with which the server's image is encoded.
constexpr Fingerprint CHIP_KEY = {0x1A2B3C4D, 0x01020304, 0xA5A55A5A, 0xFFFFFFFF};
constexpr uint32_t BUILD = 7;
// A first block over three sectors (4,096 + 4,096 + 1,808 bytes), one further up, and the end mark.
constexpr uint32_t START_BLOCK_BYTES = 10000;
constexpr uint32_t UPPER_BLOCK_ADDRESS = 0x10000;
constexpr uint32_t UPPER_BLOCK_BYTES = 3000;
constexpr uint32_t END_MARK_ADDRESS = 0x70000;
constexpr uint32_t COPY_BYTES = 4096;
constexpr uint32_t REAL_BAUD = 115200;
constexpr auto STARTED_BOUND = std::chrono::seconds(10);

// The chip as it leaves the factory: its boot ROM served on a pty. Its flash takes no time and its line
// is not paced unless a case asks for a real chip's pace.
struct LpcChip {
    explicit LpcChip(qvsim::LpcFlashTiming timing = qvsim::LpcFlashTiming::Instant(), uint32_t baud = 0)
        : isp({}, timing), pty(isp, baud) {}

    qvsim::LpcIsp isp;
    qvsim::LpcBootRomPty pty;

    std::vector<uint8_t> Flash(uint32_t address, size_t count) const {
        return isp.Memory(address, static_cast<uint32_t>(count));
    }
};

// The plain image at flash address 0 starts with a vector table the boot ROM takes for valid user code.
std::vector<uint8_t> _start_image() {
    std::vector<uint8_t> image = BirdWriter::PatternImage(START_BLOCK_BYTES, 31);
    uint32_t sum = 0;
    for (size_t word = 0; word < 7; ++word)
        sum += image[word * 4] | image[word * 4 + 1] << 8 | image[word * 4 + 2] << 16 |
               static_cast<uint32_t>(image[word * 4 + 3]) << 24;
    const uint32_t check = 0 - sum;
    for (size_t i = 0; i < 4; ++i)
        image[28 + i] = static_cast<uint8_t>(check >> (8 * i));
    return image;
}

class LpcRecovery : public ServerRig {
protected:
    LpcRecovery() {
        // The simulated boot ROM answers from the test's own process, which a busy machine may hold up.
        environment.push_back(std::string(NXPSerialClass::LINE_LATENCY_ENV) + "=500");
        MapFingerprint(CHIP_KEY, RECOVERED_SERIAL, BUILD);
        RecoveryImage().Write(ServerFile(BUILD, RECOVERED_SERIAL));
    }

    BirdWriter RecoveryImage(bool generic = false) const {
        BirdWriter writer;
        writer.AddCode(BirdWriter::TYPE_FIRMWARE, 0, BirdWriter::EncodeRecoveryImage(startImage, CHIP_KEY))
            .AddCode(BirdWriter::TYPE_FIRMWARE, UPPER_BLOCK_ADDRESS,
                     BirdWriter::EncodeRecoveryImage(upperImage, CHIP_KEY))
            .AddCode(BirdWriter::TYPE_FIRMWARE, END_MARK_ADDRESS, {1, 2, 3, 4})
            .AddInfo(BUILD, "3.1.7", RECOVERED_SERIAL, "USBSwitch");
        if (generic)
            writer.AddSerialOffsets(0x100, 0x200);
        return writer;
    }

    ProcessResult Recover(const LpcChip& chip, const std::vector<std::string>& more = {}) {
        std::vector<std::string> arguments = {"-U", "-t", "RECOVER", "-s", chip.pty.SlavePath()};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return Run(arguments);
    }

    void ExpectRecovered(const LpcChip& chip) const {
        EXPECT_EQ(chip.Flash(0, startImage.size()), startImage);
        EXPECT_EQ(chip.Flash(UPPER_BLOCK_ADDRESS, upperImage.size()), upperImage);
        // A block's last piece is copied whole; what follows the image in that copy stays erased instead
        // of taking what the piece before left in RAM.
        EXPECT_EQ(chip.Flash(START_BLOCK_BYTES, COPY_BYTES - START_BLOCK_BYTES % COPY_BYTES),
                  std::vector<uint8_t>(COPY_BYTES - START_BLOCK_BYTES % COPY_BYTES, 0xFF));
        EXPECT_EQ(chip.Flash(UPPER_BLOCK_ADDRESS + UPPER_BLOCK_BYTES, COPY_BYTES - UPPER_BLOCK_BYTES),
                  std::vector<uint8_t>(COPY_BYTES - UPPER_BLOCK_BYTES, 0xFF));
        EXPECT_EQ(chip.Flash(END_MARK_ADDRESS, 4), std::vector<uint8_t>(4, 0xFF))
            << "the end mark is not written";
        EXPECT_EQ(chip.isp.AwaitStarted(STARTED_BOUND), 0u);
    }

    const std::vector<uint8_t> startImage = _start_image();
    const std::vector<uint8_t> upperImage = BirdWriter::PatternImage(UPPER_BLOCK_BYTES, 32);
};

TEST_F(LpcRecovery, FingerprintCommandPrintsTheChipIdentifier) {
    LpcChip chip;
    ProcessResult run = Run({"-N", "-s", chip.pty.SlavePath()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[ 1A2B3C4D 01020304 A5A55A5A FFFFFFFF ]\n"), std::string::npos) << run.out;
}

TEST_F(LpcRecovery, FingerprintCommandAsJson) {
    LpcChip chip;
    ProcessResult run = Run({"--json", "-N", "-s", chip.pty.SlavePath()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    nlohmann::json entry = nlohmann::json::parse(run.out)["fingerprint"];
    EXPECT_EQ(entry["ok"], true);
    EXPECT_EQ(entry["words"], nlohmann::json(CHIP_KEY));
    EXPECT_EQ(entry["hex"], nlohmann::json({"1A2B3C4D", "01020304", "A5A55A5A", "FFFFFFFF"}));
}

TEST_F(LpcRecovery, InstallsTheDecodedImageByteExactAndStartsIt) {
    LpcChip chip;
    ProcessResult run = Recover(chip);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ExpectRecovered(chip);
    EXPECT_NE(run.out.find("Transferring firmware block 1 of 2, 10000 bytes\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Transferred 2 blocks, 13000 total bytes\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Rebooting Device\n"), std::string::npos) << run.out;
    // The vector table's sector is copied last, after everything else is in flash.
    std::vector<std::string> copies;
    for (const std::string& line : chip.isp.Lines())
        if (line.rfind("C ", 0) == 0)
            copies.push_back(line);
    ASSERT_EQ(copies.size(), 4u);
    EXPECT_EQ(copies.back(), "C 0 268439552 4096");
    EXPECT_TRUE(std::filesystem::exists(StoreFile(BUILD, RECOVERED_SERIAL)))
        << "the server's build is stored";

    // The device the server named for the chip keeps the recovery in its history.
    ProcessResult info = Run({"--json", "-I", "-d", Hex(RECOVERED_SERIAL)});
    ASSERT_EQ(info.status, 0) << info.err;
    const nlohmann::json history = nlohmann::json::parse(info.out)["info"]["history"];
    ASSERT_EQ(history.size(), 1u) << history;
    EXPECT_EQ(history[0]["kind"], "recover");
    EXPECT_EQ(history[0]["result"], "ok");
    EXPECT_EQ(history[0]["transport"], "RECOVER");
    EXPECT_EQ(history[0]["port"], chip.pty.SlavePath());
    EXPECT_EQ(history[0]["buildAfter"], BUILD);
    EXPECT_EQ(history[0]["file"], StoreFile(BUILD, RECOVERED_SERIAL));
}

// A chip at the data sheet's pace and one twice as slow, on a line at 115200 baud: erasing the whole
// flash takes seconds, and every answer is waited for as long as its work takes.
TEST_F(LpcRecovery, AChipAtItsRealPaceIsRecoveredAndOneTwiceAsSlowToo) {
    for (double slowdown : {1.0, 2.0}) {
        SCOPED_TRACE("flash times x" + std::to_string(slowdown));
        std::filesystem::remove_all(store);
        LpcChip chip(qvsim::LpcFlashTiming().Scaled(slowdown), REAL_BAUD);
        ProcessResult run = Recover(chip, {"-o", std::to_string(REAL_BAUD)});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        ExpectRecovered(chip);
    }
}

// The identifier read first leaves the boot ROM synchronised; the recovery that follows finds it so.
TEST_F(LpcRecovery, AChipAskedForItsIdentifierIsThenRecoveredWithoutAPowerCycle) {
    LpcChip chip;
    ASSERT_EQ(Run({"-N", "-s", chip.pty.SlavePath()}).status, 0);
    ProcessResult run = Recover(chip);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ExpectRecovered(chip);
}

TEST_F(LpcRecovery, AGivenFileIsInstalledWithoutAskingTheServer) {
    const std::string file = temp / "recovery.bird";
    RecoveryImage().Write(file);
    LpcChip chip;
    ProcessResult run = Recover(chip, {"-f", file, "-d", Hex(RECOVERED_SERIAL)});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ExpectRecovered(chip);
    for (const std::string& request : server->Requests())
        EXPECT_EQ(request.find("op=fix"), std::string::npos) << request;
}

TEST_F(LpcRecovery, ABuildGivenOverridesTheServersChoice) {
    RecoveryImage().Write(ServerFile(BUILD + 2, RECOVERED_SERIAL));
    LpcChip chip;
    ProcessResult run = Recover(chip, {"-b", std::to_string(BUILD + 2)});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(std::filesystem::exists(StoreFile(BUILD + 2, RECOVERED_SERIAL)));
    EXPECT_FALSE(std::filesystem::exists(StoreFile(BUILD, RECOVERED_SERIAL)));
}

// Each failure's console line, and the document's error object: its code, its text, the recovery step.
TEST_F(LpcRecovery, FailuresEndWithTheirMessageAndStatusOne) {
    struct Case {
        const char* name;
        std::function<void(LpcChip&)> fault;
        std::string message;
        const char* code;
    };
    const std::vector<Case> cases = {
        // Nothing answers as an LPC17xx, nor as an i.MX RT1050 on the same port.
        {"no boot ROM answers", [](LpcChip& chip) { chip.isp.SetSilent(true); },
         " could be used (as an LPC17xx, \"?\": no \"Synchronized\" within 0.7 s; as an i.MX RT1050, no "
         "recovery loader to place: No recovery image could be downloaded)\nCould not get Device Identifier",
         "aErrNotFound"},
        {"a chip that hangs in a command", [](LpcChip& chip) { chip.isp.FallSilentAt('U'); },
         "Recovery Error ==> Could not unlock [18, aErrTimeout] (\"U 23130\": no answer within ",
         "aErrTimeout"},
        {"the server does not know the chip",
         [this](LpcChip&) {
             MapFingerprint({1, 2, 3, 4}, RECOVERED_SERIAL, BUILD);
         },
         "Failed to retrieve recovery information from Korvalen server (bad answer: \"error: unknown "
         "fingerprint",
         "aErrParse"},
        {"a generic image",
         [this](LpcChip&) { RecoveryImage(true).Write(ServerFile(BUILD, RECOVERED_SERIAL)); },
         "Updater does not support offline recovery", "aErrUnknown"},
        {"checksums answered RESEND", [](LpcChip& chip) { chip.isp.InjectResends(3); },
         "Recovery Error ==> Write to RAM failed [18, aErrTimeout] (\"W 268439552 4096\": checksums answered "
         "RESEND 3 times)",
         "aErrTimeout"},
        {"a refused copy to flash",
         [](LpcChip& chip) { chip.isp.RefuseCommand('C', qvsim::LPC_DST_ADDR_ERROR); },
         "Recovery Error ==> Transfer to flash failed [2, aErrParam] (\"C 4096 268439552 4096\": "
         "DST_ADDR_ERROR)",
         "aErrParam"},
        // The flash stays as written, and a chip that refused the command is not told to start it.
        {"echo refused after programming",
         [](LpcChip& chip) { chip.isp.RefuseCommand('A', qvsim::LPC_PARAM_ERROR); },
         "Recovery Error transfering data to device ==> [2, aErrParam] (\"A 1\": PARAM_ERROR)", "aErrParam"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(store);
        RecoveryImage().Write(ServerFile(BUILD, RECOVERED_SERIAL));
        MapFingerprint(CHIP_KEY, RECOVERED_SERIAL, BUILD);
        LpcChip chip;
        c.fault(chip);
        ProcessResult run = Recover(chip, {"--json"});
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        const nlohmann::json error = nlohmann::json::parse(run.out)["update"]["error"];
        EXPECT_NE(JsonErrorText(error).find(c.message.substr(0, c.message.find('\n'))), std::string::npos)
            << error;
        EXPECT_EQ(error.value("code", ""), c.code) << error;
        EXPECT_EQ(error.value("step", ""), "recover") << error;
        EXPECT_FALSE(chip.isp.AwaitStarted(std::chrono::milliseconds(0)));
    }
}

TEST_F(LpcRecovery, AnImageTheBootRomCannotTakeWholeLeavesTheFlashAlone) {
    BirdWriter()
        .AddCode(BirdWriter::TYPE_FIRMWARE, 0x1080, std::vector<uint8_t>(512, 1))
        .AddInfo(BUILD, "3.1.7", RECOVERED_SERIAL, "USBSwitch")
        .Write(ServerFile(BUILD, RECOVERED_SERIAL));
    LpcChip chip;
    ProcessResult run = Recover(chip);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(
        run.err.find("cannot be used: block 1 (firmware) starts at 0x00001080, not on a 256-byte boundary"),
        std::string::npos)
        << run.err;
    for (const std::string& line : chip.isp.Lines())
        EXPECT_TRUE(line.rfind("E ", 0) != 0 && line.rfind("W ", 0) != 0) << "the chip was touched: " << line;
}

// Whenever the line is cut, the chip's flash holds no valid user code until the whole image is in, so
// after a power cycle its boot ROM answers again and a second recovery completes.
TEST_F(LpcRecovery, ARecoveryCutOffAnywhereLeavesTheChipRecoverable) {
    size_t lines = 0;
    {
        LpcChip whole;
        ASSERT_EQ(Recover(whole).status, 0);
        lines = whole.isp.Lines().size();
    }
    for (size_t cut : {lines / 4, lines / 2, lines * 3 / 4, lines - 40}) {
        SCOPED_TRACE("cut after line " + std::to_string(cut));
        LpcChip chip;
        chip.isp.SilenceAfterLines(cut);
        ProcessResult first = Recover(chip);
        EXPECT_EQ(first.status, 1) << first.out << first.err;
        chip.isp.PowerCycle();
        ProcessResult second = Recover(chip);
        ASSERT_EQ(second.status, 0) << second.out << second.err;
        ExpectRecovered(chip);
    }
}

} // namespace
