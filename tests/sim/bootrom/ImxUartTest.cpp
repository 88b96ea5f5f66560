// imx_uart (Debian's imx-usb-loader), an independent implementation of the serial download protocol, as
// a black-box peer of the simulated i.MX RT1050 boot ROM on a pty at the chip's line rate: it loads an
// image, reads it back to verify it, carries out its device configuration data and starts it, and the
// simulated RAM must then hold what it sent, byte for byte. It is run with -N: its association sequence
// is a handshake of other chips' serial downloaders that this chip does not answer.

#include "RunProcess.h"
#include "SimImxImages.h"
#include "SimImxPty.h"
#include "TempDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <unistd.h>
#include <vector>

using namespace qvsim;
using namespace imx_images;
using namespace std::chrono_literals;

namespace {

constexpr const char* IMX_UART = "/usr/bin/imx_uart";
// Makes imx_uart's output reach the test line by line as it prints it.
constexpr const char* STDBUF = "/usr/bin/stdbuf";
constexpr uint32_t RATE = 115200;
// Every wait below ends on an event; this only bounds a failing case.
constexpr auto EVENT_WAIT = 30s;
constexpr int RUN_BOUND_MS = 60000;
constexpr uint32_t LOAD = SimImxMemory::DTCM_START;
constexpr uint32_t TABLE_ADDRESS = SimImxMemory::OCRAM_START;
constexpr uint32_t OCRAM_SPOT = SimImxMemory::OCRAM_START + 0x1000;

// The chip as imx_uart's configuration describes it: transfers of up to 1024 bytes, device
// configuration data placed at the start of OCRAM, and the RAM banks as mapped at reset.
constexpr const char* CHIP_CONFIGURATION =
    "mxrt1050\n"
    "hid,1024,0x20200000,0x00000000,128K,0x20000000,128K,0x20200000,256K\n";

bool _has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class ImxUart : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::access(IMX_UART, X_OK), 0)
            << IMX_UART << " is not installed: it comes with Debian's imx-usb-loader package (scripts/setup)";
    }

    // The options, then the port without flow control (a pty has no lines for it) and without the
    // association, the configuration and the image.
    std::vector<std::string> Arguments(std::vector<std::string> options, const Bytes& image) const {
        const std::string path = temp / "image.bin";
        WriteWholeFile(path, std::string(image.begin(), image.end()));
        for (const std::string& argument : {std::string("-n"), std::string("-N"), pty.SlavePath(),
                                            temp.Write("mxrt1050.conf", CHIP_CONFIGURATION), path}) {
            options.push_back(argument);
        }
        return options;
    }

    // Runs imx_uart with its debug output until it received the boot ROM's answer to its jump: it says
    // so, and then waits on the line for more, which a started image never sends. What it printed.
    std::string RunUntilTheJumpIsAnswered(std::vector<std::string> options, const Bytes& image) {
        options.push_back("-d");
        std::vector<std::string> arguments = {"-oL", IMX_UART};
        for (const std::string& argument : Arguments(options, image)) {
            arguments.push_back(argument);
        }
        BackgroundProcess imxUart(STDBUF, arguments);
        std::string printed;
        bool jumping = false;
        while (std::optional<std::string> line = imxUart.ReadLine(EVENT_WAIT)) {
            printed += *line + "\n";
            jumping = jumping || line->starts_with("jumping to");
            if (jumping && line->starts_with("report 3 in")) {
                break;
            }
        }
        imxUart.Stop(SIGKILL, EVENT_WAIT);
        return printed;
    }

    TempDirectory temp;
    SimImxBootRom bootRom;
    SimImxPty pty{bootRom, RATE};
};

TEST_F(ImxUart, LoadsVerifiesAndStartsAnImage) {
    const Bytes image = Image(LOAD, 0x3000);
    const std::string printed = RunUntilTheJumpIsAnswered({"-v"}, image);
    EXPECT_TRUE(_has(printed, "HAB security state: development mode (0x56787856)")) << printed;
    EXPECT_TRUE(_has(printed, "succeeded (security 0x56787856, status 0x88888888)")) << printed;
    EXPECT_TRUE(_has(printed, "Verify success")) << printed;
    EXPECT_TRUE(_has(printed, "jumping to 0x20000400\ndo_command err=0, last_trans=16\n"
                              "report 3 in err=0, last_trans=4  56 78 78 56\n"))
        << printed;
    EXPECT_EQ(bootRom.Memory(LOAD, static_cast<uint32_t>(image.size())), image);
    EXPECT_EQ(bootRom.JumpAddress(), LOAD + IVT_OFFSET);
}

// imx_uart carries the image's table out through DCD_WRITE first and clears the image's pointer to it
// before loading it, so that the boot ROM does not carry it out again.
TEST_F(ImxUart, CarriesOutTheImagesConfigurationDataBeforeLoadingIt) {
    const uint32_t tableOffset = 0x440;
    const Bytes table = DcdTable({
        DcdCommand(SIM_IMX_DCD_WRITE_TAG, 4, {OCRAM_SPOT, 0xCAFEBABE, OCRAM_SPOT + 4, 0x12345678}),
        DcdCommand(SIM_IMX_DCD_WRITE_TAG, 4 | SIM_IMX_DCD_MASK | SIM_IMX_DCD_SET, {OCRAM_SPOT, 1}),
        DcdCommand(SIM_IMX_DCD_CHECK_TAG, 4 | SIM_IMX_DCD_SET, {OCRAM_SPOT + 4, 0x5678}),
    });
    Bytes image = Image(LOAD, 0x1000, LOAD + tableOffset);
    Put(image, tableOffset, table);
    const std::string printed = RunUntilTheJumpIsAnswered({}, image);
    EXPECT_TRUE(_has(printed, "loading DCD table @0x20200000")) << printed;
    EXPECT_TRUE(_has(printed, "report 3 in err=0, last_trans=4  56 78 78 56")) << printed;
    EXPECT_EQ(bootRom.Memory(OCRAM_SPOT, 8), (Bytes{0xBF, 0xBA, 0xFE, 0xCA, 0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(bootRom.Memory(TABLE_ADDRESS, static_cast<uint32_t>(table.size())), table);
    Bytes loaded = image;
    Put(loaded, IVT_OFFSET + 12, Word(0));
    EXPECT_EQ(bootRom.Memory(LOAD, static_cast<uint32_t>(image.size())), loaded);
    EXPECT_EQ(bootRom.JumpAddress(), LOAD + IVT_OFFSET);
}

// The boot ROM answers the jump with the failure status, which imx_uart reports, and ends by itself.
TEST_F(ImxUart, AnImageThatCannotStartIsReportedAsFailed) {
    Bytes image = Image(LOAD, 0x1000);
    Put(image, IVT_OFFSET + 4, Word(0x60002001));
    const ProcessResult run = RunProcess(IMX_UART, Arguments({"-v"}, image), RUN_BOUND_MS);
    ASSERT_FALSE(run.timedOut) << run.out << run.err;
    EXPECT_TRUE(_has(run.out, "Verify success")) << run.out;
    EXPECT_TRUE(_has(run.out, "failed (security 0x56787856, status 0x33333333)")) << run.out;
    EXPECT_FALSE(bootRom.JumpAddress());
    EXPECT_EQ(bootRom.Memory(LOAD, static_cast<uint32_t>(image.size())), image);
}

} // namespace
