// uuu (Debian's build of NXP's universal update utility), an independent implementation of the serial
// download protocol over USB, as a black-box peer of the simulated i.MX RT1050 boot ROM on the emulated
// bus at the usbfs level: it reaches the HID interface through libusb, sends reports as SET_REPORT
// requests and reads answers from the interrupt endpoint. The simulated RAM must then hold what it sent,
// byte for byte. Its runs see only the emulated bus, inside the test's own network namespace.

#include "RunProcess.h"
#include "SimImxImages.h"
#include "SimImxUsb.h"
#include "SimUsbBus.h"
#include "TempDirectory.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

using namespace qvsim;
using namespace imx_images;

namespace {

constexpr const char* UUU = "/usr/bin/uuu";
// Every run ends by itself; this only bounds a failing one.
constexpr int RUN_BOUND_MS = 60000;
constexpr uint32_t LOAD = SimImxMemory::DTCM_START;
constexpr uint32_t OCRAM_SPOT = SimImxMemory::OCRAM_START + 0x1000;

// uuu knows the RT1060's boot ROM by its product id (0x0135) but not this chip's: the script names
// this chip's ids, with the RT106x's rules, which the two boot ROMs share.
constexpr const char* SCRIPT_HEAD = "uuu_version 1.2.39\n"
                                    "CFG: SDP: -chip MXRT106X -vid 0x1fc9 -pid 0x0130\n";

bool _has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class Uuu : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::access(UUU, X_OK), 0)
            << UUU << " is not installed: it comes with Debian's uuu package (scripts/setup)";
    }

    // Runs the script's commands, with the image beside it as image.bin.
    ProcessResult Run(const std::string& commands, const Bytes& image) const {
        WriteWholeFile(temp / "image.bin", std::string(image.begin(), image.end()));
        const std::string script = temp.Write("script.lst", SCRIPT_HEAD + commands + "SDP: done\n");
        return RunProcess(UUU, {"-t", "10", script}, RUN_BOUND_MS);
    }

    TempDirectory temp;
    SimImxBootRom bootRom;
    SimUsbBus bus;
    SimImxUsb usb{bus, bootRom};
};

TEST_F(Uuu, WritesAndReadsRegistersAndLoadsAndStartsAnImage) {
    const Bytes image = Image(LOAD, 0x3000);
    const ProcessResult run = Run("SDP: wrmem -addr 0x20201000 -format 32 -value 0x12345678\n"
                                  "SDP: rdmem -addr 0x20201000 -format 32\n"
                                  "SDP: rdmem -addr 0x20201001 -format 8\n"
                                  "SDP: write -f image.bin -addr 0x20000000\n"
                                  "SDP: jump -f image.bin\n",
                                  image);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(_has(run.out, "Value of address 0x20201000: 0x12345678")) << run.out;
    EXPECT_TRUE(_has(run.out, "Value of address 0x20201001: 0x56")) << run.out;
    EXPECT_EQ(bootRom.Memory(OCRAM_SPOT, 4), (Bytes{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(bootRom.Memory(LOAD, static_cast<uint32_t>(image.size())), image);
    EXPECT_EQ(bootRom.JumpAddress(), LOAD + IVT_OFFSET);
}

// uuu carries out the image's table before it starts the image.
TEST_F(Uuu, BootsAnImageWithItsConfigurationData) {
    const uint32_t tableOffset = 0x440;
    Bytes image = Image(LOAD, 0x2000, LOAD + tableOffset);
    Put(image, tableOffset,
        DcdTable({DcdCommand(SIM_IMX_DCD_WRITE_TAG, 4, {OCRAM_SPOT, 0xCAFEBABE}),
                  DcdCommand(SIM_IMX_DCD_CHECK_TAG, 4 | SIM_IMX_DCD_SET, {OCRAM_SPOT, 0xCA00BA00})}));
    const ProcessResult run = Run("SDP: boot -f image.bin\n", image);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(bootRom.Memory(OCRAM_SPOT, 4), Word(0xCAFEBABE));
    // uuu loads an image from its vector table on: what lies before it is a boot device's own header.
    EXPECT_EQ(bootRom.Memory(LOAD + IVT_OFFSET, static_cast<uint32_t>(image.size() - IVT_OFFSET)),
              Bytes(image.begin() + IVT_OFFSET, image.end()));
    EXPECT_EQ(bootRom.JumpAddress(), LOAD + IVT_OFFSET);
}

} // namespace
