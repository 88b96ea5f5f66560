#pragma once

#include "SimImxMemory.h"

#include <cstdint>
#include <vector>

namespace qvsim {

constexpr uint8_t SIM_IMX_DCD_HEADER_TAG = 0xD2;
constexpr uint8_t SIM_IMX_DCD_WRITE_TAG = 0xCC;
constexpr uint8_t SIM_IMX_DCD_CHECK_TAG = 0xCF;
constexpr uint8_t SIM_IMX_DCD_NOP_TAG = 0xC0;
// In a write's or a check's parameter byte, beside the width (1, 2 or 4 bytes) in its low bits.
constexpr uint8_t SIM_IMX_DCD_MASK = 0x08;
constexpr uint8_t SIM_IMX_DCD_SET = 0x10;

// Carries out a device configuration data table as the boot ROM does: a header (its tag, its length
// big-endian, a version 4.x) and then commands, each a tag, its length and a parameter byte, their
// words big-endian. A write stores values (or, with MASK, clears the bits of each value; with MASK
// and SET, sets them) at each address; a check tests the bits of a mask at one address (all clear,
// with MASK any clear, with SET all set, with both any set). Nothing in the model changes memory
// behind the table's back, so a check that fails at once would fail for ever: it ends the table.
// False at the first command that is malformed, of a kind the boot ROM does not take, or reaches
// memory it cannot; what came before stays done.
bool SimImxDcd_Run(const std::vector<uint8_t>& table, SimImxMemory& memory);

} // namespace qvsim
