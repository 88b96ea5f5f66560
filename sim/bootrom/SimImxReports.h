#pragma once

#include "SimImxBootRom.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvsim {

// The boot ROM's HID reports, whichever way they travel: output report 1 carries a command, output
// report 2 its data; an answer comes as input report 3 (the security word) and then what the command
// answers (a status word, or the bytes read) in as many input reports 4 of 64 bytes as it takes, the last
// padded with zeros; a jump answers report 3 alone. Each report begins with its number.
constexpr uint8_t SIM_IMX_COMMAND_REPORT = 1;
constexpr uint8_t SIM_IMX_DATA_REPORT = 2;
constexpr uint8_t SIM_IMX_SECURITY_REPORT = 3;
constexpr uint8_t SIM_IMX_STATUS_REPORT = 4;
constexpr size_t SIM_IMX_STATUS_REPORT_BYTES = 64;

// The HID report descriptor: vendor-defined, bytes of 0 to 255; command (16 bytes) and data (1024) out,
// security (4) and status (64) in.
const std::vector<uint8_t>& SimImx_ReportDescriptor();

// Hands an output report to the boot ROM; false, with nothing done, for a report that is neither a
// whole command nor data.
bool SimImx_TakeReport(SimImxBootRom& bootRom, const uint8_t* report, size_t count,
                       std::vector<SimImxAnswer>& answers);

// The input reports that carry the answers, in order.
std::vector<std::vector<uint8_t>> SimImx_InputReports(const std::vector<SimImxAnswer>& answers);

} // namespace qvsim
