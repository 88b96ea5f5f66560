/*
 * Tests the USB serial parser against a table: exactly eight hexadecimal digits, in either case,
 * parse to their 32-bit value, while shorter, longer, non-hex, space-led or empty text is refused.
 */
#include "usb_discovery.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(UsbSerial, OnlyEightHexadecimalDigitsNameADevice) {
    struct Case {
        const char* text;
        bool parsed;
        uint32_t serialNumber;
    };
    const Case cases[] = {
        {"1A2B3C4D", true, 0x1A2B3C4D}, {"fcecedcb", true, 0xFCECEDCB}, {"00000000", true, 0},
        {"1A2B3C4", false, 0},          {"1A2B3C4D5", false, 0},        {"1A2B3C4G", false, 0},
        {" 1A2B3C4", false, 0},         {"", false, 0},
    };
    for (const Case& c : cases) {
        // Starting at all ones means a parse that reports success without storing its value fails
        // the "00000000" case.
        uint32_t serialNumber = 0xFFFFFFFF;
        EXPECT_EQ(aDiscoveryUSB_ParseSerial(c.text, strlen(c.text), &serialNumber), c.parsed) << c.text;
        if (c.parsed) {
            EXPECT_EQ(serialNumber, c.serialNumber) << c.text;
        }
    }
}

} // namespace
