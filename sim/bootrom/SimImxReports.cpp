/*
 * Translates between HID reports and the boot ROM's commands and answers. SimImx_TakeReport routes
 * an output report by its first byte to Command or Data. SimImx_InputReports turns each answer
 * into a security report followed by status reports cut from its payload. The report descriptor is
 * built once and handed out by reference.
 */
#include "SimImxReports.h"

#include <algorithm>

namespace qvsim {

const std::vector<uint8_t>& SimImx_ReportDescriptor() {
    // A function-local static, so every caller shares the same vector, built on first use.
    static const std::vector<uint8_t> descriptor = {
        0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF,
        0x00, 0x75, 0x08, 0x85, 0x01, 0x09, 0x01, 0x95, 0x10, 0x91, 0x02, // report 1, output
        0x85, 0x02, 0x09, 0x01, 0x96, 0x00, 0x04, 0x91, 0x02,             // report 2, output
        0x85, 0x03, 0x09, 0x01, 0x95, 0x04, 0x81, 0x02,                   // report 3, input
        0x85, 0x04, 0x09, 0x01, 0x95, 0x40, 0x81, 0x02,                   // report 4, input
        0xC0};
    return descriptor;
}

bool SimImx_TakeReport(SimImxBootRom& bootRom, const uint8_t* report, size_t count,
                       std::vector<SimImxAnswer>& answers) {
    // A command report must be exactly the command's bytes plus the report number. A shorter or
    // longer one is rejected.
    if (count == SIM_IMX_COMMAND_BYTES + 1 && report[0] == SIM_IMX_COMMAND_REPORT) {
        bootRom.Command(report + 1, answers);
    } else if (count > 1 && report[0] == SIM_IMX_DATA_REPORT) {
        bootRom.Data(report + 1, count - 1, answers);
    } else {
        return false;
    }
    return true;
}

std::vector<std::vector<uint8_t>> SimImx_InputReports(const std::vector<SimImxAnswer>& answers) {
    std::vector<std::vector<uint8_t>> reports;
    for (const SimImxAnswer& answer : answers) {
        std::vector<uint8_t> security{SIM_IMX_SECURITY_REPORT};
        // The security word follows the report number least significant byte first, making a
        // five-byte report.
        for (int shift = 0; shift < 32; shift += 8) {
            security.push_back(static_cast<uint8_t>(answer.security >> shift));
        }
        reports.push_back(std::move(security));
        // For example, a 70-byte payload gives two status reports, the second holding 6 bytes and
        // then 58 zeros. An empty payload gives none, leaving the security report alone.
        for (size_t at = 0; at < answer.payload.size(); at += SIM_IMX_STATUS_REPORT_BYTES) {
            std::vector<uint8_t> status(SIM_IMX_STATUS_REPORT_BYTES + 1, 0);
            status[0] = SIM_IMX_STATUS_REPORT;
            const size_t count = std::min(answer.payload.size() - at, SIM_IMX_STATUS_REPORT_BYTES);
            std::copy_n(answer.payload.begin() + static_cast<std::ptrdiff_t>(at), count, status.begin() + 1);
            reports.push_back(std::move(status));
        }
    }
    return reports;
}

} // namespace qvsim
