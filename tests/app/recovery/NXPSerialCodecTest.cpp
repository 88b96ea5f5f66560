/*
 * Checks the serial protocol's helpers with no line attached: the wait time for a line, how copy
 * lengths are rounded, the sector table, return-code text, and the uuencoding of data lines with
 * their checksum.
 */
#include "NXPSerial.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace {

TEST(NXPSerialCodec, LineTimeCoversTheBytesAndTheLineEnd) {
    // At 115200, 14 bytes give 2 ms; at 9600 they give 16 ms; a rate of 0 still gives 1 ms.
    EXPECT_EQ(WAIT_TIME_MS(14, 115200), 2u);
    EXPECT_EQ(WAIT_TIME_MS(14, 9600), 16u);
    EXPECT_EQ(WAIT_TIME_MS(5, 0), 1u);
}

TEST(NXPSerialCodec, CopyLengthRoundsUpToTheLengthsTheCopyTakes) {
    // Counts up to 4096 round up to the next of 256, 512, 1024 or 4096, so 300 gives 512 and 1808
    // gives 4096; a count above 4096 is kept as it is.
    const std::pair<uint32_t, uint32_t> cases[] = {{1, 256},     {256, 256},   {257, 512},   {300, 512},
                                                   {1000, 1024}, {1808, 4096}, {4096, 4096}, {5000, 5000}};
    for (const auto& [count, length] : cases)
        EXPECT_EQ(NXPSerialClass::CopyLength(count), length) << count;
}

TEST(NXPSerialCodec, SectorsAreFoundByAddressAndTheTableEndsWithItsMark) {
    // Below 0x10000 each sector is 0x1000 long, so 0xFFFF falls in sector 15. Index 30 is the end
    // mark, with start 0xFFFFFFFF and size 0, and 0x80000 maps to it.
    const std::pair<uint32_t, uint32_t> cases[] = {{0x0FFF, 0},   {0x1000, 1},   {0xFFFF, 15},
                                                   {0x10000, 16}, {0x7FFFF, 29}, {0x80000, 30}};
    for (const auto& [address, sector] : cases)
        EXPECT_EQ(NXPSerialClass::SectorFromAddress(address), sector) << std::hex << address;
    EXPECT_EQ(NXP_LPC17XX_sectors[29].start, 0x78000u);
    EXPECT_EQ(NXP_LPC17XX_sectors[30].start, 0xFFFFFFFFu);
    EXPECT_EQ(NXP_LPC17XX_sectors[30].size, 0u);
}

TEST(NXPSerialCodec, ErrorTextIsReadWithItsBasePrefix) {
    // The code is parsed with its base prefix, so 0x0F is 15 and 010 is octal 8. Codes with no
    // name, such as 25 or -1, give "Unknown error".
    const std::pair<const char*, const char*> cases[] = {
        {"0\r\n", "CMD_SUCCESS"}, {"19\r\n", "CODE_READ_PROTECTION_ENABLED"},
        {"0x0F", "CMD_LOCKED"},   {"010", "SECTOR_NOT_BLANK"},
        {"25", "Unknown error"},  {"-1", "Unknown error"}};
    for (const auto& [line, text] : cases)
        EXPECT_STREQ(NXPSerialClass::GetErrorText(line), text) << line;
}

TEST(NXPSerialCodec, UuencodeNeverUsesASpaceAndRoundTrips) {
    const uint8_t cat[] = {0x43, 0x61, 0x74};
    char line[128];
    EXPECT_EQ(NXPSerialClass::uuencode(line, cat, 3), 3u);
    // A count character comes first, then four characters for every three bytes; zero bytes encode
    // as a backtick, never as a space.
    EXPECT_STREQ(line, "#0V%T");
    const uint8_t zeros[3] = {};
    NXPSerialClass::uuencode(line, zeros, 3);
    EXPECT_STREQ(line, "#````");

    std::vector<uint8_t> bytes(50);
    std::iota(bytes.begin(), bytes.end(), uint8_t{200});
    // A line holds at most 45 of the 50 bytes: the count character plus 60 characters makes 61.
    EXPECT_EQ(NXPSerialClass::uuencode(line, bytes.data(), bytes.size()), 45u);
    EXPECT_EQ(std::strlen(line), 61u);
    EXPECT_EQ(std::strchr(line, ' '), nullptr);
    std::vector<uint8_t> decoded(45);
    EXPECT_EQ(NXPSerialClass::uudecode(decoded.data(), decoded.size(), line), 45u);
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), bytes.begin()));
    // Decoding into a buffer one byte short of the line's count returns 0 rather than a partial
    // result.
    EXPECT_EQ(NXPSerialClass::uudecode(decoded.data(), 44, line), 0u);
    EXPECT_EQ(NXPSerialClass::sum(bytes.data(), 3), 200u + 201u + 202u);
}

} // namespace
