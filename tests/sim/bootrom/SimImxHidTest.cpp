// The simulated i.MX boot ROM as a HID device on the emulated bus, through hidapi's hidraw back end as
// a host uses it: a command in report 1, its data in reports 2, each answer as report 3 and then as many
// reports 4 as it takes.

#include "SimImxHid.h"
#include "SimImxImages.h"
#include "SimImxReports.h"
#include "SimUsbBus.h"

#include <hidapi.h>

#include <gtest/gtest.h>

#include <vector>

using namespace qvsim;
using namespace imx_images;

namespace {

// Every read below ends on the report it waits for; this only bounds a failing case.
constexpr int EVENT_WAIT_MS = 10000;
constexpr size_t REPORT_BYTES = SIM_IMX_STATUS_REPORT_BYTES + 1;

Bytes _report(uint8_t number, const Bytes& payload) {
    Bytes report{number};
    report.insert(report.end(), payload.begin(), payload.end());
    return report;
}

Bytes _command(uint16_t type, uint32_t address, uint8_t format, uint32_t count) {
    const auto bytes = SimImxCommand{type, address, format, count, 0}.Bytes();
    return _report(SIM_IMX_COMMAND_REPORT, {bytes.begin(), bytes.end()});
}

// A report 4 of the bytes, padded with zeros.
Bytes _status_report(const Bytes& payload) {
    Bytes report = _report(SIM_IMX_STATUS_REPORT, payload);
    report.resize(REPORT_BYTES);
    return report;
}

const Bytes SECURITY_REPORT = _report(SIM_IMX_SECURITY_REPORT, Word(SIM_IMX_SECURITY_OPEN));

struct SimImxHidTest : ::testing::Test {
    SimImxBootRom bootRom;
    SimUsbBus bus;
    SimImxHid hid{bus, bootRom};
    hid_device* device = nullptr;

    void SetUp() override {
        ASSERT_EQ(hid_init(), 0);
        device = hid_open(SimImxHid::VENDOR_ID, SimImxHid::PRODUCT_ID, nullptr);
        ASSERT_NE(device, nullptr);
    }

    void TearDown() override {
        if (device != nullptr) {
            hid_close(device);
        }
        hid_exit();
    }

    void Write(const Bytes& report) {
        ASSERT_EQ(hid_write(device, report.data(), report.size()), report.size());
    }

    // The next report, waiting at most `timeoutMs` for it; empty when none came.
    Bytes Read(int timeoutMs = EVENT_WAIT_MS) {
        Bytes report(REPORT_BYTES);
        const int count = hid_read_timeout(device, report.data(), report.size(), timeoutMs);
        report.resize(static_cast<size_t>(std::max(count, 0)));
        return report;
    }
};

TEST_F(SimImxHidTest, AnAnswerTakesAsManyReportsFourAsItNeeds) {
    const Bytes file = Image(SimImxMemory::DTCM_START, 1500);
    Write(_command(SIM_IMX_WRITE_FILE, SimImxMemory::DTCM_START, SIM_IMX_FORMAT_32, 1500));
    Write(_report(SIM_IMX_DATA_REPORT, Bytes(file.begin(), file.begin() + 1024)));
    Write(_report(SIM_IMX_DATA_REPORT, Bytes(file.begin() + 1024, file.end())));
    EXPECT_EQ(Read(), SECURITY_REPORT);
    EXPECT_EQ(Read(), _status_report(Word(SIM_IMX_WRITE_COMPLETE)));

    Write(_command(SIM_IMX_READ_REGISTER, SimImxMemory::DTCM_START + 10, SIM_IMX_FORMAT_8, 100));
    EXPECT_EQ(Read(), SECURITY_REPORT);
    EXPECT_EQ(Read(), _status_report(Bytes(file.begin() + 10, file.begin() + 74)));
    EXPECT_EQ(Read(), _status_report(Bytes(file.begin() + 74, file.begin() + 110)));

    // The reports of an answer are all there once the command is written: after report 3 of the jump
    // there is none.
    Write(_command(SIM_IMX_JUMP_ADDRESS, SimImxMemory::DTCM_START + IVT_OFFSET, 0, 0));
    EXPECT_EQ(Read(), SECURITY_REPORT);
    EXPECT_EQ(Read(0), Bytes{});
    EXPECT_EQ(bootRom.JumpAddress(), SimImxMemory::DTCM_START + IVT_OFFSET);
}

} // namespace
