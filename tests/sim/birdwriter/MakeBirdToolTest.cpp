/*
 * Checks the qv-make-bird tool by running it as a shell command from the build tree and reading
 * what it writes with BirdFile. One case passes every option and checks that each one comes back
 * from the file, down to the loader image and the decoded firmware. The other feeds it bad
 * arguments and expects exit code 1 and no output file.
 */
#include "BirdFile.h"

#include "BirdTestSupport.h"
#include "BirdWriter.h"
#include "SimFirmwareBuild.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class MakeBirdToolTest : public TempDirTest {
protected:
    int Run(const std::string& arguments) {
        // The tool's messages go to a file in the test's directory instead of the test output.
        std::string command =
            std::string(QV_BINARY_DIR) + "/bin/qv-make-bird " + arguments + " 2>" + Path("err");
        // system returns a wait status; WEXITSTATUS takes the tool's exit code from it, which the
        // cases compare with 0 or 1.
        return WEXITSTATUS(std::system(command.c_str()));
    }
};

TEST_F(MakeBirdToolTest, WritesAGenericEncodedImageFromItsArguments) {
    WriteRaw("loader.bin", {1, 2, 3, 4, 5});
    // The serial number is given in hex and read back as 0x0A1B2C3D; -g names two offsets, the
    // serial number block then the descriptor, as the checks below expect.
    ASSERT_EQ(Run("-o " + Path("out.bird") +
                  " -b 1300 -v 2.0.1 -s 0a1b2c3d -m Hub4 -p 256 -a 0x1000 -e 7 -l " + Path("loader.bin") +
                  " -A 0x400 -g 0x1010,0x1020 -S 0x20000400 -k 1,2,3,0xFFFFFFFF"),
              0);
    BirdFile file(Path("out.bird"));
    EXPECT_EQ(file.GetBuild(), 1300u);
    EXPECT_EQ(file.GetVersion(), "2.0.1");
    EXPECT_EQ(file.GetSerialNumber(), 0x0A1B2C3Du);
    EXPECT_TRUE(file.ValidateModel("Hub4"));
    EXPECT_TRUE(file.hasSerialNumberBlock);
    EXPECT_EQ(file.serialNumberOffset, 0x1010u);
    EXPECT_EQ(file.descriptorOffset, 0x1020u);
    ASSERT_EQ(file.FindBlocks(BirdFile::BLOCK_LOADER_START).size(), 1u);
    EXPECT_EQ(GetInt(file.FindBlocks(BirdFile::BLOCK_LOADER_START)[0].data), 0x20000400u);

    BirdBlock loader = file.FindBlocks(BirdFile::BLOCK_LOADER).at(0);
    EXPECT_EQ(loader.address, 0x400u);
    EXPECT_EQ(std::vector<uint8_t>(loader.Image(), loader.Image() + loader.ImageLength()),
              (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    // The firmware is decoded with the same four-word key that -k passed before its image is
    // compared.
    EXPECT_TRUE(file.DecodeFirmwareBlocks({1, 2, 3, 0xFFFFFFFF}));
    BirdBlock firmware = file.FindBlocks(BirdFile::BLOCK_FIRMWARE).at(0);
    EXPECT_EQ(firmware.address, 0x1000u);
    // The expected image is rebuilt from the -p size 256 and the -e value 7, with the build 1300
    // stamped in as the tool does.
    std::vector<uint8_t> generated = BirdWriter::PatternImage(256, 7);
    qvsim::StampBuild(generated, 1300);
    EXPECT_EQ(std::vector<uint8_t>(firmware.Image(), firmware.Image() + firmware.ImageLength()), generated);
}

TEST_F(MakeBirdToolTest, RefusesBadArgumentsWithoutWritingAnything) {
    const char* cases[] = {
        "-b 12x",
        "-s 123456789",
        "-g 0x1010",
        "-m 12345678901234567",
        "-f /nonexistent/image.bin",
        "-p 10 -f /etc/hostname",
        "-F 10000",
        "extra",
    };
    for (const char* arguments : cases) {
        EXPECT_EQ(Run("-o " + Path("out.bird") + " " + arguments), 1) << arguments;
        // Each refused case is also checked for leaving no output file behind.
        EXPECT_FALSE(std::filesystem::exists(Path("out.bird"))) << arguments;
    }
    // Without -o, the tool refuses as well.
    EXPECT_EQ(Run("-b 1"), 1);
}

} // namespace
