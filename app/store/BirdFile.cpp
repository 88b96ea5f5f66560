/*
 * Loads a BIRD file, a header followed by a zlib stream, into memory and exposes its typed blocks
 * for reading and in-place editing. Load reads the file, DecompressData inflates the body into a
 * growing buffer, ScanBlocks splits that buffer into blocks that point into it, and
 * FindSerialNumberOffsets reads the offsets used to patch serial numbers. Text fields of the info
 * block give version, build, serial and model. Firmware blocks can be decoded with a key, patched
 * with a serial number and given a vector checksum. Every block points into data, so the block
 * list must be cleared before that buffer is replaced.
 */
#include "BirdFile.h"

#include "Log.h"
#include "ScopedFile.h"
#include "aFile.h"
#include "aUEI.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <zlib.h>

namespace {

constexpr uint64_t INITIAL_DECOMPRESSION_FACTOR = 8;
constexpr uint64_t MIN_CONTAINER_BUFFER = 64 * 1024;
constexpr uint32_t INFO_FIELD_SIZE = 16;
constexpr uint32_t INFO_BUILD = 0;
constexpr uint32_t INFO_VERSION = 16;
constexpr uint32_t INFO_SERIAL = 32;
constexpr uint32_t INFO_MODEL = 48;
constexpr uint32_t INFO_NUMBER_CHARACTERS = 15;
constexpr uint32_t SERIAL_CHARACTERS = 8;
constexpr size_t KEY_SIZE = 16;
constexpr uint32_t VECTOR_WORDS = 8;
constexpr uint32_t DESCRIPTOR_SIZE = 2 * SERIAL_CHARACTERS;
constexpr uint32_t SERIAL_WORD_SIZE = 4;
constexpr size_t DUMP_LINE = 50;

// Least significant byte first. The last byte is widened before its shift so that a high bit
// cannot overflow int.
uint32_t _get_little(const uint8_t* bytes) {
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void _put_little(uint8_t* bytes, uint32_t value) {
    for (int i = 0; i < 4; i++)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Data of the first block of the type that holds at least minimum bytes; shorter blocks count as absent,
// so their fields are never read past their end.
const uint8_t* _first_block_data(const std::vector<BirdBlock>& blocks, BirdFile::BLOCK_TYPE type,
                                 uint32_t minimum) {
    for (const BirdBlock& block : blocks)
        if (block.type == type && block.length >= minimum)
            return block.data;
    return nullptr;
}

// Up to characters bytes of a text field of the first info block, ending early at a NUL.
std::string _info_field(const std::vector<BirdBlock>& blocks, uint32_t offset, uint32_t characters) {
    const uint8_t* info = _first_block_data(blocks, BirdFile::BLOCK_INFO, BirdFile::INFO_SIZE);
    if (info == nullptr)
        return std::string();
    const char* text = reinterpret_cast<const char*>(info + offset);
    // strnlen stops at the first NUL or after characters bytes, so an unterminated field is still
    // bounded.
    return std::string(text, strnlen(text, characters));
}

uint32_t _info_number(const std::vector<BirdBlock>& blocks, uint32_t offset, uint32_t characters, int base) {
    std::string text = _info_field(blocks, offset, characters);
    // strtoull stops at the first non-digit and gives 0 for an empty field, so a missing info
    // block reads as 0.
    return static_cast<uint32_t>(strtoull(text.c_str(), nullptr, base));
}

// Doubles the buffer (up to the cap), keeping the bytes produced so far; Z_MEM_ERROR when that fails.
int _grow(std::unique_ptr<uint8_t[]>& buffer, uint64_t& capacity, uint64_t produced) {
    // A capacity of 80000 grows to 160000. Growth never goes past the cap, and a buffer already at
    // the cap gets no more room.
    uint64_t larger = std::min<uint64_t>(2 * capacity, BirdFile::MAX_CONTAINER_SIZE);
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[larger]);
    if (!grown)
        return Z_MEM_ERROR;
    // Only the bytes produced so far are copied; the next inflate call fills the rest of the new
    // buffer.
    memcpy(grown.get(), buffer.get(), produced);
    buffer = std::move(grown);
    capacity = larger;
    return Z_OK;
}

void _log_unopened(const ScopedFile& file, const std::string& path) {
    if (file.NotRegular())
        Log::log(DEBUG_BirdFile, "BIRDFILE: skipping '%s': not a regular file\n", path.c_str());
    else
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
}

} // namespace

uint32_t GetInt(const uint8_t* bytes) {
    return aUEI_RetrieveInt(bytes);
}

// Most significant byte first: bytes 01 02 give 0x0102.
uint16_t GetShort(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

BirdFile::BirdFile() = default;

// Throws when Load fails, so a constructed object holds data that decompressed successfully.
BirdFile::BirdFile(const std::string& filePath) : path(filePath) {
    if (!Load())
        throw std::runtime_error("Failed to load bird data");
}

// Moving keeps the heap buffer at its address, so block pointers taken from the source stay valid
// in the target.
BirdFile::BirdFile(BirdFile&&) noexcept = default;
BirdFile& BirdFile::operator=(BirdFile&&) noexcept = default;
BirdFile::~BirdFile() = default;

bool BirdFile::VerifyFile(const std::string& filePath) {
    ScopedFile file(filePath, aFileOpenRead);
    if (!file) {
        _log_unopened(file, filePath);
        return false;
    }
    uint8_t header[HEADER_SIZE];
    size_t read = 0;
    aErr e = aFile_Read(file.Get(), header, sizeof(header), &read);
    // A short read fails through VerifyHeader's length check.
    return e == aErrNone && VerifyHeader(header, read);
}

bool BirdFile::VerifyHeader(const uint8_t* bytes, size_t length) {
    // Requires the four-byte signature and nonzero bytes 4 and 5, where Load reads the version.
    return length >= HEADER_SIZE && memcmp(bytes, BIRD_FILE_SIGNATURE, 4) == 0 && bytes[4] != 0 &&
           bytes[5] != 0;
}

bool BirdFile::Load() {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path.c_str());
    if (!aFile_Exists(path.c_str())) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path.c_str());
        return false;
    }
    ScopedFile file(path, aFileOpenRead);
    if (!file) {
        _log_unopened(file, path);
        return false;
    }
    size_t size = 0;
    aErr e = aFile_GetSize(file.Get(), &size);
    if (e != aErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", e, path.c_str());
        return false;
    }

    // An empty file reaches this point too; Load of the buffer then refuses it because no data
    // follows the header.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
    size_t read = 0;
    e = buffer ? aFile_Read(file.Get(), buffer.get(), size, &read) : aErr(aErrMemory);
    if (e != aErrNone)
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", e, path.c_str());
    else if (read < size)
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", path.c_str(),
                 read, size);
    else
        return Load(buffer.get(), size);
    return false;
}

bool BirdFile::Load(const uint8_t* bytes, size_t length) {
    bool result = false;
    // At least one byte must follow the header for the compressed stream.
    if (length > HEADER_SIZE) {
        signature = GetInt(bytes);
        version = GetShort(bytes + 4);
        if (DecompressData(bytes + HEADER_SIZE, length - HEADER_SIZE)) {
            // A block list that does not match the container's size or count is still kept and the
            // load still succeeds; only wellFormed records the mismatch.
            wellFormed = ScanBlocks(data.get(), dataSize);
            FindSerialNumberOffsets();
            result = true;
        }
    }
    // Worked out from whatever blocks are held now, also when decompression failed.
    hasSerialNumberBlock = !FindBlocks(BLOCK_SERIAL_OFFSETS).empty();
    return result;
}

bool BirdFile::DecompressData(const uint8_t* compressed, uint64_t length) {
    // The blocks point into the buffer being replaced.
    blocks.clear();
    blockCount = 0;
    data.reset();
    dataSize = 0;

    // The buffer starts at a size that fits ordinary images and doubles as the stream needs, up to the cap
    // that no real image comes near.
    uint64_t capacity =
        std::clamp<uint64_t>(INITIAL_DECOMPRESSION_FACTOR * length, MIN_CONTAINER_BUFFER, MAX_CONTAINER_SIZE);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[capacity]);
    z_stream stream{};
    int z = Z_MEM_ERROR;
    // avail_in holds at most UINT32_MAX, so a longer input is refused before inflate starts.
    if (buffer && length <= UINT32_MAX && (z = inflateInit(&stream)) == Z_OK) {
        stream.next_in = const_cast<Bytef*>(compressed);
        stream.avail_in = static_cast<uInt>(length);
        while (z == Z_OK) {
            // next_out is recomputed from total_out each round because _grow may have moved the
            // buffer.
            stream.next_out = buffer.get() + stream.total_out;
            stream.avail_out = static_cast<uInt>(capacity - stream.total_out);
            // Z_FINISH asks for the whole stream. A full output buffer returns Z_BUF_ERROR, which
            // grows the buffer and loops again; at the cap the same error ends the loop as a
            // failure.
            z = inflate(&stream, Z_FINISH);
            if (z == Z_BUF_ERROR && stream.avail_out != 0)
                z = Z_DATA_ERROR; // room left but no input: the stream ends before its end mark
            else if (z == Z_BUF_ERROR && capacity < MAX_CONTAINER_SIZE)
                z = _grow(buffer, capacity, stream.total_out);
        }
        inflateEnd(&stream);
    }
    if (z != Z_STREAM_END) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", z);
        return false;
    }
    // Blocks are scanned only after this point, so their pointers refer to the buffer held now.
    data = std::move(buffer);
    dataSize = static_cast<uint32_t>(stream.total_out);
    return true;
}

bool BirdFile::ScanBlocks(uint8_t* container, uint32_t size) {
    blockCount = 0;
    fileChecksum = 0;
    blocks.clear();
    if (size < COUNT_SIZE) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 static_cast<int>(size) - static_cast<int>(CHECKSUM_SIZE));
        return false;
    }
    // The first word is the block count the file claims; it is checked against the blocks actually
    // found.
    uint32_t reported = GetInt(container);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", static_cast<int>(reported));
    Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

    uint8_t* position = container + COUNT_SIZE;
    uint32_t remaining = size - COUNT_SIZE;
    // Each pass needs more than the trailing checksum left, so the last CHECKSUM_SIZE bytes are
    // never read as a block.
    while (remaining > CHECKSUM_SIZE) {
        BirdBlock block;
        // The first header byte packs type and flags together; the length follows in the next four
        // bytes.
        block.type = position[0] & BIRD_FILE_TYPE_MASK;
        block.flags = static_cast<uint8_t>((position[0] & BIRD_FILE_FLAG_MASK) >> FLAG_SHIFT);
        block.length = GetInt(position + 1);
        // Only a pointer is taken here. The data is read after the length has been checked against
        // what remains, and that sum is done in 64 bits so a huge length cannot wrap.
        block.data = position + BLOCK_HEADER_SIZE;
        // A block running past the container ends the scan; what remains shows up as a size mismatch.
        if (uint64_t(BLOCK_HEADER_SIZE) + block.length > remaining)
            break;
        // A block with an image starts with its load address.
        if (block.HasImage())
            block.address = GetInt(block.data);
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
                 static_cast<int>(block.length));
        // Each 16-byte text field is printed with precision 16, so it needs no terminating NUL.
        if (block.type == BLOCK_INFO && block.length >= INFO_SIZE)
            for (uint32_t field = 0; field < INFO_SIZE; field += INFO_FIELD_SIZE)
                Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n",
                         reinterpret_cast<const char*>(block.data + field));
        position += BLOCK_HEADER_SIZE + block.length;
        remaining -= BLOCK_HEADER_SIZE + block.length;
        blockCount++;
        blocks.push_back(block);
    }

    bool matched = true;
    // The checksum is read whenever at least its size remains, even if extra bytes are left over.
    if (remaining >= CHECKSUM_SIZE) {
        fileChecksum = GetInt(position);
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", fileChecksum);
    }
    // The container is well formed only when exactly the checksum remains and the block count
    // agrees.
    if (remaining != CHECKSUM_SIZE) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 static_cast<int>(remaining) - static_cast<int>(CHECKSUM_SIZE));
        matched = false;
    }
    if (blockCount != reported) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                 static_cast<int>(blockCount), static_cast<int>(reported));
        matched = false;
    }
    return matched;
}

std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const {
    std::vector<BirdBlock> found;
    for (const BirdBlock& block : blocks)
        if (block.type == type)
            found.push_back(block);
    return found;
}

bool BirdFile::FindSerialNumberOffsets() {
    // Needs a serial offsets block large enough for both words: the serial number offset first,
    // and the descriptor offset at byte 4.
    const uint8_t* offsets = _first_block_data(blocks, BLOCK_SERIAL_OFFSETS, SERIAL_OFFSETS_SIZE);
    if (blockCount == 0 || offsets == nullptr)
        return false;
    serialNumberOffset = GetInt(offsets);
    descriptorOffset = GetInt(offsets + 4);
    Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
             static_cast<int>(serialNumberOffset), static_cast<int>(descriptorOffset));
    return true;
}

std::string BirdFile::GetVersion() const {
    std::string text = _info_field(blocks, INFO_VERSION, INFO_NUMBER_CHARACTERS);
    // Keeps the text before the first space; a field without a space is kept whole.
    return text.substr(0, text.find(' '));
}

uint32_t BirdFile::GetBuild() const {
    return _info_number(blocks, INFO_BUILD, INFO_NUMBER_CHARACTERS, 10);
}

uint32_t BirdFile::GetSerialNumber() const {
    // Eight hexadecimal characters: '0001A2B3' gives 0x0001A2B3.
    return _info_number(blocks, INFO_SERIAL, SERIAL_CHARACTERS, 16);
}

bool BirdFile::ValidateSerialNumber(uint32_t serial) const {
    return serial == GetSerialNumber();
}

std::string BirdFile::GetModel() const {
    std::string model = _info_field(blocks, INFO_MODEL, INFO_FIELD_SIZE);
    // Trailing spaces are cut. A field of only spaces becomes empty, because npos + 1 wraps to 0.
    model.erase(model.find_last_not_of(' ') + 1);
    return model;
}

bool BirdFile::ValidateModel(const std::string& name) const {
    if (_first_block_data(blocks, BLOCK_INFO, INFO_SIZE) == nullptr)
        return false;
    const std::string model = GetModel();
    // A prefix match: model 'ABC-12' accepts the name 'ABC', and an empty name accepts any model
    // once an info block exists.
    if (model.compare(0, name.size(), name) != 0)
        return false;
    Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", model.c_str(), name.c_str());
    return true;
}

bool BirdFile::ReplaceSerialNumber(uint32_t serial) {
    char text[SERIAL_CHARACTERS + 1];
    // 0x1A2B becomes '00001A2B', eight upper-case digits.
    snprintf(text, sizeof(text), "%08X", serial);
    bool result = false;
    for (const BirdBlock& block : blocks) {
        if (block.type != BLOCK_FIRMWARE)
            continue;
        uint8_t* image = block.Image();
        // Once a serial offset is known, any firmware block sets the result, even when no block
        // covers that offset; only a block that holds the word is patched.
        if (serialNumberOffset != 0) {
            result = true;
            if (block.ImageHolds(serialNumberOffset, SERIAL_WORD_SIZE)) {
                uint8_t* word = image + (serialNumberOffset - block.address);
                Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n",
                         _get_little(word), serial);
                // The serial word is stored least significant byte first.
                _put_little(word, serial);
            }
        }
        if (descriptorOffset != 0 && block.ImageHolds(descriptorOffset, DESCRIPTOR_SIZE)) {
            uint8_t* descriptor = image + (descriptorOffset - block.address);
            // The characters go into every second byte of the descriptor, and the bytes between
            // them are left unchanged.
            for (uint32_t i = 0; i < SERIAL_CHARACTERS; i++)
                descriptor[2 * i] = static_cast<uint8_t>(text[i]);
            result = true;
        }
    }
    return result;
}

bool BirdFile::DecodeFirmwareBlocks(const Fingerprint& key) {
    uint8_t keyBytes[KEY_SIZE];
    for (size_t i = 0; i < KEY_SIZE; i++)
        keyBytes[i] = static_cast<uint8_t>(key[i / 4] >> (24 - 8 * (i % 4)));
    for (const BirdBlock& block : blocks) {
        if (block.type != BLOCK_FIRMWARE)
            continue;
        uint8_t* image = block.Image();
        uint8_t chain = 0;
        for (uint32_t i = 0; i < block.ImageLength(); i++) {
            // Each byte is also mixed with the previous decoded byte, so every byte depends on all
            // the bytes before it in the block. chain restarts at 0 for each block.
            image[i] ^= keyBytes[i % KEY_SIZE] ^ chain;
            chain = image[i];
        }
    }
    return true;
}

bool BirdFile::ReplaceVectorChecksum() {
    for (const BirdBlock& block : blocks) {
        // Only a firmware block loaded at address 0 with at least eight words is touched.
        if (block.type != BLOCK_FIRMWARE || block.address != 0 || block.ImageLength() < VECTOR_WORDS * 4)
            continue;
        uint8_t* vectors = block.Image();
        uint32_t sum = 0;
        for (uint32_t i = 0; i + 1 < VECTOR_WORDS; i++)
            sum += _get_little(vectors + 4 * i);
        uint8_t* checksum = vectors + 4 * (VECTOR_WORDS - 1);
        // Sets the eighth word so that all eight words sum to 0 modulo 2^32: a sum of 0x10 gives
        // 0xFFFFFFF0.
        uint32_t replacement = 0u - sum;
        Log::log(DEBUG_BirdFile, "BIRDFILE: updating vector checksum from %08X ==> %08X\n",
                 _get_little(checksum), replacement);
        _put_little(checksum, replacement);
    }
    return true;
}

bool BirdFile::ValidateData(const uint8_t* pattern, uint32_t count) const {
    Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", path.c_str());
    bool found = false;
    for (const BirdBlock& block : blocks) {
        // Searches the block's raw data, not only its image, and skips blocks that are not longer
        // than the pattern.
        if (block.type != BLOCK_FIRMWARE || count == 0 || count >= block.length)
            continue;
        // A match ending on the block's last byte is not looked for.
        for (uint32_t start = 0; start < block.length - count; start++) {
            if (memcmp(block.data + start, pattern, count) == 0) {
                Log::log(DEBUG_BirdFile, "Found data at %d\n", static_cast<int>(start));
                // Every match is logged; the search does not stop at the first one.
                found = true;
            }
        }
    }
    Log::log(DEBUG_BirdFile, "\n");
    return found;
}

bool BirdFile::DumpBlocks(BLOCK_TYPE type) const {
    // Writes to standard output rather than to the log.
    printf("BIRDFILE: BLOCK DUMP [%s]\n", path.c_str());
    for (const BirdBlock& block : blocks) {
        if (block.type != type)
            continue;
        std::string printable;
        for (uint32_t i = 0; i < block.length; i++) {
            // At offset 0 the printable column is still empty. Each line's characters are
            // therefore printed at the start of the next line, and the last line's after the loop.
            if (i % DUMP_LINE == 0) {
                printf(" %s\r\n%06d: ", printable.c_str(), static_cast<int>(i));
                printable.clear();
            }
            printf("%02X ", block.data[i]);
            printable += isprint(block.data[i]) ? static_cast<char>(block.data[i]) : ' ';
        }
        printf(" %s\n", printable.c_str());
    }
    printf("\n");
    return true;
}
