/*
 * Starts the qv-sim-bootrom program as a child process and checks it from outside. Argument errors
 * are checked through its exit status and usage text. When it serves, Served reads the "pty
 * <path>" first line, and the tests then talk to the boot ROM over that terminal through Exchange.
 * They also time flash work and read the flash image the program writes to its --flash-out file,
 * both when code is started with G and when a signal stops it.
 */
#include "LpcMemory.h"
#include "LpcUu.h"
#include "RawClient.h"
#include "RunProcess.h"
#include "TempDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

const std::string PROGRAM = QV_BINARY_DIR "/bin/qv-sim-bootrom";
// Bounds every wait for a line, an answer or an exit, so a hung program fails a check instead of
// stalling the run.
constexpr std::chrono::seconds BOUND{10};

std::vector<uint8_t> _bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// The program serving on a terminal, with the flash going to a file in a temporary directory.
class Served {
public:
    // If the first line does not arrive within BOUND or lacks the "pty " prefix, path stays empty;
    // each test asserts it is not empty before using it. Extra options follow the fixed ones.
    explicit Served(const std::vector<std::string>& options = {}) {
        std::vector<std::string> arguments = {"--path-file", directory / "path", "--flash-out", flash};
        arguments.insert(arguments.end(), options.begin(), options.end());
        program = std::make_unique<BackgroundProcess>(PROGRAM, arguments);
        const std::optional<std::string> line = program->ReadLine(BOUND);
        if (line && line->starts_with("pty "))
            path = line->substr(4);
    }

    // What the boot ROM answers to question, read until it is as long as expected.
    std::string Exchange(RawClient& host, const std::string& question, const std::string& expected) {
        host.Send(_bytes(question));
        // Reads only as many bytes as the expected answer holds, so anything the boot ROM sends
        // beyond that is left for the next exchange.
        const std::vector<uint8_t> got = host.Read(expected.size(), BOUND);
        return {got.begin(), got.end()};
    }

    // Declared before flash because members are initialised in declaration order, and flash is
    // built from directory.
    TempDirectory directory;
    const std::string flash = directory / "flash";
    std::unique_ptr<BackgroundProcess> program;
    std::string path;
};

// Help exits 0, and a malformed, missing or unknown option exits 2; usage is printed on stdout for
// help and on stderr for an error.
TEST(QvSimBootRom, ArgumentsAreChecked) {
    const struct {
        std::vector<std::string> arguments;
        int status;
    } cases[] = {
        {{"--help"}, 0},
        {{"--serial", "1,2,3"}, 2},
        {{"--serial", "1,2,3,4,5"}, 2},
        {{"--serial", "1,2,x,4"}, 2},
        {{"--serial", "1,,3,4"}, 2},
        {{"--serial", "1,2,3,100000000"}, 2},
        {{"--baud", "fast"}, 2},
        {{"--erase-ms", "slow"}, 2},
        {{"--erase-ms", "-1"}, 2},
        {{"--erase-ms", "100x"}, 2},
        {{"--program-ms", "nan"}, 2},
        {{"--program-ms", "1e9"}, 2},
        {{"--baud"}, 2},
        {{"--port", "1"}, 2},
    };
    for (const auto& [arguments, status] : cases) {
        // Each case runs the program to its end, with no terminal served.
        const ProcessResult result = RunProcess(PROGRAM, arguments, 10000);
        EXPECT_EQ(result.status, status) << arguments.back();
        EXPECT_NE((status == 0 ? result.out : result.err).find("usage: qv-sim-bootrom"), std::string::npos)
            << arguments.back();
    }
}

// The serial number it is given, flash that a copy reached, "G" logged and the flash written then, and
// written again at exit.
TEST(QvSimBootRom, ServesTheBootRomAndWritesItsFlashWhenCodeStartsAndAtExit) {
    // The fourth serial part is read as hex: ABCDEF01 comes back in the N answer as 2882400001.
    Served served({"--serial", "1,2,3,ABCDEF01"});
    ASSERT_FALSE(served.path.empty());
    EXPECT_EQ(ReadWholeFile(served.directory / "path"), served.path + "\n");
    RawClient host = RawClient::Terminal(served.path);
    ASSERT_EQ(served.Exchange(host, "?", "Synchronized\r\n"), "Synchronized\r\n");
    const std::string handshake = "Synchronized\rOK\r\n\n14746\rOK\r\n\nA 0\r0\r\n";
    ASSERT_EQ(served.Exchange(host, "Synchronized\r\n14746\r\nA 0\r\n", handshake), handshake);
    const std::string serial = "0\r\n1\r\n2\r\n3\r\n2882400001\r\n";
    EXPECT_EQ(served.Exchange(host, "N\r\n", serial), serial);

    const std::vector<uint8_t> word = {0x12, 0x34, 0x56, 0x78};
    // Data goes in as a uuencoded line followed by the plain byte sum as checksum:
    // 0x12+0x34+0x56+0x78 = 276.
    const std::string write = "W 268439552 4\r\n" + qvsim::LpcUu_Encode(word.data(), word.size()) + "\r\n" +
                              std::to_string(std::accumulate(word.begin(), word.end(), 0u)) + "\r\n";
    // After the RAM write: unlock, prepare sector 0, copy 256 bytes from RAM to flash address 0,
    // then start the code there; each answers 0.
    const std::string steps = write + "U 23130\r\nP 0 0\r\nC 0 268439552 256\r\nG 0 T\r\n";
    const std::string answers = "0\r\nOK\r\n0\r\n0\r\n0\r\n0\r\n";
    ASSERT_EQ(served.Exchange(host, steps, answers), answers);
    EXPECT_EQ(served.program->ReadLine(BOUND), "started at 0x00000000");

    // The expected image is erased everywhere except the first 256 bytes, which hold the word
    // followed by the 252 zero bytes that came after it in RAM.
    std::vector<uint8_t> flash(qvsim::LpcMemory::FLASH_SIZE, qvsim::LpcMemory::ERASED);
    std::copy(word.begin(), word.end(), flash.begin());
    std::fill(flash.begin() + 4, flash.begin() + 256, 0);
    EXPECT_EQ(_bytes(ReadWholeFile(served.flash)), flash);
    // Removing the file first shows that the check after SIGTERM sees a fresh write at exit, not
    // the one made when G ran.
    std::filesystem::remove(served.flash);
    EXPECT_EQ(served.program->Stop(SIGTERM, BOUND), 0);
    EXPECT_EQ(_bytes(ReadWholeFile(served.flash)), flash);
}

// An answer to flash work comes no sooner than the times given for it, fractions of a millisecond
// included.
TEST(QvSimBootRom, FlashWorkTakesTheTimesItIsGiven) {
    // Times are given in milliseconds with fractions.
    Served served({"--erase-ms", "60.5", "--program-ms", "12.5"});
    ASSERT_FALSE(served.path.empty());
    RawClient host = RawClient::Terminal(served.path);
    const std::string handshake = "Synchronized\r\nSynchronized\rOK\r\n\n14746\rOK\r\n\nA 0\r0\r\n0\r\n";
    ASSERT_EQ(served.Exchange(host, "?Synchronized\r\n14746\r\nA 0\r\nU 23130\r\n", handshake), handshake);
    const struct {
        std::string work;
        std::chrono::microseconds least;
    } cases[] = {
        {"P 0 3\r\nE 0 3\r\n", 242ms},
        {"P 0 0\r\nC 0 268439552 4096\r\n", 200ms},
    };
    for (const auto& [work, least] : cases) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(served.Exchange(host, work, "0\r\n0\r\n"), "0\r\n0\r\n") << work;
        EXPECT_GE(std::chrono::steady_clock::now() - start, least) << work;
    }
}

TEST(QvSimBootRom, InterruptedBeforeCodeStartsItStillWritesTheFlash) {
    Served served;
    ASSERT_FALSE(served.path.empty());
    // A SIGINT before any command still exits 0 and leaves an image that is erased throughout.
    EXPECT_EQ(served.program->Stop(SIGINT, BOUND), 0);
    EXPECT_EQ(_bytes(ReadWholeFile(served.flash)),
              std::vector<uint8_t>(qvsim::LpcMemory::FLASH_SIZE, qvsim::LpcMemory::ERASED));
}

} // namespace
