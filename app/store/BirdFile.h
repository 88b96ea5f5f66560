#ifndef UPDATER_BIRDFILE_H
#define UPDATER_BIRDFILE_H

#include "Fingerprint.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Big-endian integers of the BIRD format.
uint32_t GetInt(const uint8_t* bytes);
uint16_t GetShort(const uint8_t* bytes);

// One block of a loaded BIRD file. data points into the container owned by the BirdFile that produced the
// block; copies stay valid while that file lives and is not assigned to.
struct BirdBlock {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint32_t length = 0;
    uint32_t address = 0; // load address of a loader or firmware block, else 0
    uint8_t* data = nullptr;

    // The code image of a loader or firmware block: the bytes after the load address. Other blocks, and a
    // code block too short to hold an address (whose address is 0), have no image.
    bool HasImage() const { return (type == 0 || type == 1) && length >= CODE_ADDRESS_SIZE; }
    uint8_t* Image() const { return HasImage() ? data + CODE_ADDRESS_SIZE : nullptr; }
    uint32_t ImageLength() const { return HasImage() ? length - CODE_ADDRESS_SIZE : 0; }
    // True when the device addresses [place, place + size) lie inside the image.
    bool ImageHolds(uint32_t place, uint32_t size) const {
        return address <= place && uint64_t(place) + size <= uint64_t(address) + ImageLength();
    }

    static constexpr uint32_t CODE_ADDRESS_SIZE = 4;
};

// A BIRD firmware file read whole into memory: "bird", two version bytes, a zlib stream holding a count, the
// typed blocks and a checksum. Patching operations change the in-memory container only.
class BirdFile {
public:
    enum BLOCK_TYPE : uint8_t {
        BLOCK_LOADER = 0,
        BLOCK_FIRMWARE = 1,
        BLOCK_SERIAL_OFFSETS = 2,
        BLOCK_INFO = 4,
        BLOCK_LOADER_START = 5,
    };

    static constexpr const char* BIRD_FILE_SIGNATURE = "bird";
    static constexpr uint16_t BIRD_FILE_VERSION = 0x0101;
    static constexpr uint8_t BIRD_FILE_TYPE_MASK = 0x1F;
    static constexpr uint8_t BIRD_FILE_FLAG_MASK = 0xE0;
    // The layout: the header (signature and version bytes), then the zlib stream of the container, which
    // holds a block count, the blocks (a type byte and a length ahead of each) and a checksum.
    static constexpr size_t HEADER_SIZE = 6;
    static constexpr uint32_t COUNT_SIZE = 4;
    static constexpr uint32_t BLOCK_HEADER_SIZE = 5;
    static constexpr uint32_t CHECKSUM_SIZE = 4;
    static constexpr unsigned FLAG_SHIFT = 5;
    static constexpr uint32_t SERIAL_OFFSETS_SIZE = 8;
    static constexpr uint32_t INFO_SIZE = 64;
    // The largest container a file may unpack to, far beyond any real image: a file that claims more is
    // refused rather than allowed to take the memory it asks for.
    static constexpr uint64_t MAX_CONTAINER_SIZE = 64 * 1024 * 1024;

    BirdFile();
    // Loads path; throws std::runtime_error "Failed to load bird data" when that fails.
    explicit BirdFile(const std::string& path);
    BirdFile(BirdFile&&) noexcept;
    BirdFile& operator=(BirdFile&&) noexcept;
    BirdFile(const BirdFile&) = delete;
    BirdFile& operator=(const BirdFile&) = delete;
    ~BirdFile();

    // True when path opens and starts with "bird" and two non-zero version bytes.
    static bool VerifyFile(const std::string& path);
    // The same test on bytes in memory, e.g. a download before it is stored.
    static bool VerifyHeader(const uint8_t* bytes, size_t length);

    // Loads the file at path, or the same from bytes in memory (a download before it is stored) without
    // touching path. False when the bytes are no BIRD file at all; wellFormed tells whether they are whole.
    bool Load();
    bool Load(const uint8_t* bytes, size_t length);
    bool DecompressData(const uint8_t* compressed, uint64_t length);
    bool ScanBlocks(uint8_t* container, uint32_t size);
    std::vector<BirdBlock> FindBlocks(BLOCK_TYPE type) const;
    bool FindSerialNumberOffsets();

    std::string GetVersion() const;
    uint32_t GetBuild() const;
    uint32_t GetSerialNumber() const;
    // The model name of the information block, without its padding; empty when there is none.
    std::string GetModel() const;
    bool ValidateSerialNumber(uint32_t serial) const;
    bool ValidateModel(const std::string& name) const;

    bool ReplaceSerialNumber(uint32_t serial);
    bool DecodeFirmwareBlocks(const Fingerprint& key);
    bool ReplaceVectorChecksum();
    bool ValidateData(const uint8_t* pattern, uint32_t count) const;
    bool DumpBlocks(BLOCK_TYPE type) const;

    std::string path;
    uint32_t signature = 0;
    uint32_t version = 0;
    uint32_t fileChecksum = 0;
    uint32_t blockCount = 0;
    // The container parsed exactly as it describes itself: the blocks back to back, every one inside it,
    // as many as it reports, then the checksum. Loading tolerates less; storing and installing do not.
    bool wellFormed = false;
    std::vector<BirdBlock> blocks;
    bool hasSerialNumberBlock = false;
    uint32_t serialNumberOffset = 0;
    uint32_t descriptorOffset = 0;
    std::unique_ptr<uint8_t[]> data;
    uint32_t dataSize = 0;
};

#endif
