#include "Updater.h"

#include "BirdFile.h"
#include "Log.h"
#include "NXPSerial.h"
#include "UpdaterDisplayInterface.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Level = UpdaterDisplayInterface::Level;

// The boot ROM copies RAM to flash in pieces of at most this size.
constexpr uint32_t PIECE_BYTES = 4096;
// The sectors recovery prepares and erases: the whole flash of the 512 kB part.
constexpr uint32_t FIRST_SECTOR = 0;
constexpr uint32_t LAST_SECTOR = 29;
// A block of exactly an address and one word marks the end of the image and is not written.
constexpr uint32_t END_MARK_LENGTH = 8;
constexpr uint8_t ERASED_FLASH = 0xFF;

struct Piece {
    uint32_t flash;
    const uint8_t* bytes;
    uint32_t size;
};

// The user sees why the recovery stopped, in the words of the diagnostic log's line, and the boot ROM's
// part where there is one: the command and its return code, or the time it went unanswered.
bool _failed(UpdaterDisplayInterface& display, uint32_t package, const std::string& line, aErr err,
             const std::string& cause = "") {
    Log::log(package, "%s", line.c_str());
    size_t first = line.find_first_not_of(" \t");
    size_t end = line.find_last_not_of("\n") + 1;
    display.failure(err,
                    "Recovery Error ==> " + line.substr(first, end - first) + " [" + std::to_string(err) +
                        ", " + aError_GetErrorText(err) + "]",
                    cause);
    return false;
}

// Stages the piece in RAM, prepares the sectors it lands in and copies it into flash. The copy takes
// whole lengths only, so a piece shorter than its copy goes to RAM filled up with the erased value:
// whatever RAM held after it would otherwise land in flash behind the image.
bool _write_piece(UpdaterDisplayInterface& display, NXPSerialClass& chip, const Piece& piece) {
    const uint32_t ram = NXPSerialClass::WRITE_ADDRESS;
    const uint32_t copy = NXPSerialClass::CopyLength(piece.size);
    std::vector<uint8_t> staged(piece.bytes, piece.bytes + piece.size);
    staged.resize(copy, ERASED_FLASH);
    Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", piece.size, piece.flash);
    Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", copy, ram);
    aErr err = chip.Write(ram, copy, staged.data());
    if (err != aErrNone)
        return _failed(display, DEBUG_Updater, "\t Write to RAM failed\n", err, chip.Failure());
    uint32_t first = NXPSerialClass::SectorFromAddress(piece.flash);
    uint32_t last = NXPSerialClass::SectorFromAddress(piece.flash + copy - 1);
    Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", first, last);
    err = chip.Prepare(first, last);
    if (err != aErrNone)
        return _failed(display, DEBUG_Updater, "\t Prepare failed\n", err, chip.Failure());
    Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", copy, ram, piece.flash);
    err = chip.CopyToFlash(piece.flash, ram, copy);
    if (err != aErrNone)
        return _failed(display, DEBUG_Updater, "\t Transfer to flash failed\n", err, chip.Failure());
    return true;
}

} // namespace

// The boot ROM starts user code only when sector 0 holds a valid vector table. Erasing everything first
// and writing the pieces that land in sector 0 last keeps a chip whose recovery was cut off in its boot
// ROM, where a second recovery can reach it, instead of starting half an image.
bool Updater::_recover_firmware_lpc(UpdaterDisplayInterface& display, const BirdFile& file,
                                    const std::string& port, uint32_t baud) {
    NXPSerialClass chip;
    aErr err = chip.Connect(port.c_str(), baud);
    if (err != aErrNone)
        return _failed(display, DEBUG_Network, "Could not connect to " + port + "\n", err);
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if ((err = chip.Unlock()) != aErrNone)
        return _failed(display, DEBUG_Network, "Could not unlock\n", err, chip.Failure());
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if ((err = chip.Prepare(FIRST_SECTOR, LAST_SECTOR)) != aErrNone)
        return _failed(display, DEBUG_Network, "Could not prepare\n", err, chip.Failure());
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if ((err = chip.Erase(FIRST_SECTOR, LAST_SECTOR)) != aErrNone)
        return _failed(display, DEBUG_Network, "Could not erase\n", err, chip.Failure());

    chip.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", file.path.c_str());
    std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    // The blocks written: those before the end mark, which images carry as their last block.
    auto endMark = std::find_if(blocks.begin(), blocks.end(),
                                [](const BirdBlock& block) { return block.length == END_MARK_LENGTH; });
    blocks.erase(endMark, blocks.end());
    const int shownTotal = static_cast<int>(blocks.size());
    uint32_t written = 0;
    std::vector<Piece> startOfFlash;
    for (size_t k = 0; k < blocks.size(); ++k) {
        const BirdBlock& block = blocks[k];
        const uint32_t payload = block.ImageLength();
        display.message(Level::INFO, "Transferring firmware block %d of %d, %d bytes",
                        static_cast<int>(k + 1), shownTotal, payload);
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", payload,
                 block.address);
        for (uint32_t offset = 0; offset < payload;) {
            Piece piece{block.address + offset, block.Image() + offset,
                        std::min(PIECE_BYTES, payload - offset)};
            if (NXPSerialClass::SectorFromAddress(piece.flash) == 0)
                startOfFlash.push_back(piece);
            else if (!_write_piece(display, chip, piece))
                return false;
            offset += piece.size;
            display.update_progress(static_cast<double>(offset) / payload, nullptr);
        }
        display.display_progress(false);
        written += payload;
    }
    for (const Piece& piece : startOfFlash) {
        Log::log(DEBUG_Updater, "Writing the start of flash last: %d bytes to address 0x%08X\n", piece.size,
                 piece.flash);
        if (!_write_piece(display, chip, piece))
            return false;
    }
    display.message(Level::INFO, "Transferred %d blocks, %d total bytes", shownTotal, written);

    // The flash stays as written; a chip that did not take the command is not told to start it.
    if ((err = chip.SetEcho(true)) != aErrNone) {
        display.failure(err,
                        "Recovery Error transfering data to device ==> [" + std::to_string(err) + ", " +
                            aError_GetErrorText(err) + "]",
                        chip.Failure());
        return false;
    }
    display.message(Level::INFO, "Rebooting Device");
    chip.ExecuteFrom(0);
    return true;
}
