#include "BirdImageCheck.h"

#include "NXPSerial.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

constexpr uint32_t ADDRESS_SIZE = BirdBlock::CODE_ADDRESS_SIZE;
constexpr uint32_t LOADER_START_SIZE = 4;
constexpr uint32_t SERIAL_WORD_SIZE = 4;
constexpr uint32_t DESCRIPTOR_SIZE = 16;
// The LPC17xx boot ROM copies RAM to flash at 256-byte boundaries, from RAM written in whole words, in
// pieces of at most 4096 bytes; a block ending the image is an address and one word.
constexpr uint32_t LPC_COPY_ALIGNMENT = 256;
constexpr uint32_t LPC_WORD_SIZE = 4;
constexpr uint32_t LPC_PIECE_SIZE = 4096;
constexpr uint32_t LPC_END_MARK_LENGTH = 8;

} // namespace

const char* BirdBlockKind(uint8_t type) {
    switch (type) {
    case BirdFile::BLOCK_LOADER:
        return "loader";
    case BirdFile::BLOCK_FIRMWARE:
        return "firmware";
    case BirdFile::BLOCK_SERIAL_OFFSETS:
        return "serial-number places";
    case BirdFile::BLOCK_INFO:
        return "information";
    case BirdFile::BLOCK_LOADER_START:
        return "loader start";
    default:
        return "unknown type";
    }
}

namespace {

// The least length a block of the type must have to mean anything: a code block an address and at
// least one byte.
uint32_t _least_length(uint8_t type) {
    switch (type) {
    case BirdFile::BLOCK_LOADER:
    case BirdFile::BLOCK_FIRMWARE:
        return ADDRESS_SIZE + 1;
    case BirdFile::BLOCK_SERIAL_OFFSETS:
        return BirdFile::SERIAL_OFFSETS_SIZE;
    case BirdFile::BLOCK_INFO:
        return BirdFile::INFO_SIZE;
    case BirdFile::BLOCK_LOADER_START:
        return LOADER_START_SIZE;
    default:
        return 0;
    }
}

// Blocks are named by their place in the file, which is what a tool that lists a file's blocks shows.
std::string _block(size_t index, const BirdBlock& block, const std::string& problem) {
    return "block " + std::to_string(index + 1) + " (" + BirdBlockKind(block.type) + ") " + problem;
}

std::string _hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

bool _firmware_holds(const BirdFile& file, uint32_t place, uint32_t size) {
    for (const BirdBlock& block : file.FindBlocks(BirdFile::BLOCK_FIRMWARE))
        if (block.ImageHolds(place, size))
            return true;
    return false;
}

// A generic image is made the device's own by writing its serial number into the firmware.
std::string _personalisation_problem(const BirdFile& file) {
    if (!file.hasSerialNumberBlock)
        return "";
    if (file.serialNumberOffset == 0 && file.descriptorOffset == 0)
        return "it is generic but names no place for the serial number";
    if (file.serialNumberOffset != 0 && !_firmware_holds(file, file.serialNumberOffset, SERIAL_WORD_SIZE))
        return "its serial-number place " + _hex(file.serialNumberOffset) + " lies outside its firmware";
    if (file.descriptorOffset != 0 && !_firmware_holds(file, file.descriptorOffset, DESCRIPTOR_SIZE))
        return "its serial-number text place " + _hex(file.descriptorOffset) + " lies outside its firmware";
    return "";
}

std::string _needs(const BirdFile& file, BirdFile::BLOCK_TYPE type) {
    return file.FindBlocks(type).empty() ? std::string("it holds no ") + BirdBlockKind(type) + " block" : "";
}

// Every piece of the firmware must be one the boot ROM takes: whole words, copied to flash in full.
std::string _lpc_problem(const BirdFile& file) {
    bool written = false;
    for (size_t i = 0; i < file.blocks.size(); ++i) {
        const BirdBlock& block = file.blocks[i];
        if (block.type != BirdFile::BLOCK_FIRMWARE)
            continue;
        if (block.length == LPC_END_MARK_LENGTH)
            break;
        written = true;
        if (block.ImageLength() % LPC_WORD_SIZE != 0)
            return _block(i, block, "is not a whole number of words");
        if (block.address % LPC_COPY_ALIGNMENT != 0)
            return _block(i, block, "starts at " + _hex(block.address) + ", not on a 256-byte boundary");
        for (uint32_t offset = 0; offset < block.ImageLength(); offset += LPC_PIECE_SIZE) {
            uint32_t piece = std::min(LPC_PIECE_SIZE, block.ImageLength() - offset);
            uint64_t last = uint64_t(block.address) + offset + NXPSerialClass::CopyLength(piece) - 1;
            if (last > UINT32_MAX || NXPSerialClass::SectorFromAddress(static_cast<uint32_t>(last)) ==
                                         NXP_LPC17XX_sectors[NXP_LPC17XX_SECTOR_COUNT - 1].number)
                return _block(i, block, "runs past the end of the chip's flash");
        }
    }
    return written ? "" : "it holds no firmware block before its end mark";
}

} // namespace

std::string BirdStructureProblem(bool wellFormed, const std::vector<BirdBlock>& blocks) {
    if (!wellFormed)
        return "its blocks do not fit the file as it describes them (cut off or corrupted)";
    for (size_t i = 0; i < blocks.size(); ++i) {
        const BirdBlock& block = blocks[i];
        if (block.length < _least_length(block.type))
            return _block(i, block, "is " + std::to_string(block.length) + " bytes long, too short to use");
    }
    return "";
}

std::string BirdFileProblem(const BirdFile& file, BirdUse use) {
    std::string problem = BirdStructureProblem(file.wellFormed, file.blocks);
    if (!problem.empty() || use == BirdUse::STORE)
        return problem;
    switch (use) {
    case BirdUse::UPDATE:
        problem = _needs(file, BirdFile::BLOCK_LOADER);
        if (problem.empty())
            problem = _needs(file, BirdFile::BLOCK_FIRMWARE);
        return problem.empty() ? _personalisation_problem(file) : problem;
    case BirdUse::RECOVERY_LOADER:
        return _needs(file, BirdFile::BLOCK_LOADER);
    case BirdUse::RECOVERY_IMX:
        return _needs(file, BirdFile::BLOCK_FIRMWARE);
    case BirdUse::RECOVERY_LPC:
        return _lpc_problem(file);
    case BirdUse::STORE:
        break;
    }
    return problem;
}
