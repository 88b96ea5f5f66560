#pragma once

namespace qvsim {

// The boot ROM's return codes, as numbers on the wire.
enum LpcReturnCode : int {
    LPC_CMD_SUCCESS = 0,
    LPC_INVALID_COMMAND = 1,
    LPC_SRC_ADDR_ERROR = 2,
    LPC_DST_ADDR_ERROR = 3,
    LPC_SRC_ADDR_NOT_MAPPED = 4,
    LPC_DST_ADDR_NOT_MAPPED = 5,
    LPC_COUNT_ERROR = 6,
    LPC_INVALID_SECTOR = 7,
    LPC_SECTOR_NOT_BLANK = 8,
    LPC_SECTOR_NOT_PREPARED = 9,
    LPC_COMPARE_ERROR = 10,
    LPC_PARAM_ERROR = 12,
    LPC_ADDR_ERROR = 13,
    LPC_ADDR_NOT_MAPPED = 14,
    LPC_CMD_LOCKED = 15,
    LPC_INVALID_CODE = 16,
    LPC_INVALID_BAUD_RATE = 17,
};

} // namespace qvsim
