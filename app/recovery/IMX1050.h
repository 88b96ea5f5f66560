#ifndef UPDATER_IMX1050_H
#define UPDATER_IMX1050_H

#include <cstdint>

// The i.MX RT1050 as its boot ROM presents it.
namespace IMX1050 {

constexpr uint16_t VID = 0x1FC9;
constexpr uint16_t PID = 0x0130;
// The fuse words that hold the chip's unique identifier.
constexpr uint32_t OCOTP_BASE_ADDRESS = 0x401F4000;
constexpr uint32_t CFG0_OFFSET = 0x410;
constexpr uint32_t CFG1_OFFSET = 0x420;
// Where a recovery loader starts when its BIRD file names no start.
constexpr uint32_t DEFAULT_IMX_LOADER_IVT_ADDRESS = 0x20000400;

} // namespace IMX1050

#endif
