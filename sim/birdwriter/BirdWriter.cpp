/*
 * Builds firmware files block by block: each Add checks the block's type and flags and appends it
 * in order. Container serializes the blocks as a big-endian count, then for each block a
 * type/flags byte, a big-endian length and the data, and ends with a CRC-32 of everything before
 * it. Bytes puts the container behind a "bird" tag and a big-endian 16-bit version and compresses
 * it with zlib, and Write stores that atomically. Static helpers build deterministic pattern
 * images and XOR-encoded recovery images.
 */
#include "BirdWriter.h"

#include "AtomicFile.h"

#include <cstdio>
#include <stdexcept>
#include <zlib.h>

namespace {

constexpr uint8_t TYPE_LIMIT = 0x1F;
constexpr uint8_t FLAG_LIMIT = 0x07;
constexpr unsigned FLAG_SHIFT = 5;
constexpr size_t KEY_SIZE = 16;

// Pads with spaces to exactly INFO_FIELD_SIZE; a longer text throws rather than being cut.
std::string _padded_field(const std::string& text) {
    if (text.size() > BirdWriter::INFO_FIELD_SIZE)
        throw std::invalid_argument("info field longer than 16 characters: " + text);
    return text + std::string(BirdWriter::INFO_FIELD_SIZE - text.size(), ' ');
}

} // namespace

// Type needs five bits and flags three, because Container packs both into one byte.
BirdWriter& BirdWriter::Add(uint8_t type, uint8_t flags, std::vector<uint8_t> data) {
    if (type > TYPE_LIMIT || flags > FLAG_LIMIT)
        throw std::invalid_argument("block type above 31 or flags above 7");
    blocks.push_back(Block{type, flags, std::move(data)});
    return *this;
}

// The block data is the 4-byte big-endian address followed by the image.
BirdWriter& BirdWriter::AddCode(uint8_t type, uint32_t address, const std::vector<uint8_t>& image,
                                uint8_t flags) {
    std::vector<uint8_t> data;
    data.reserve(4 + image.size());
    PutInt(data, address);
    data.insert(data.end(), image.begin(), image.end());
    return Add(type, flags, std::move(data));
}

BirdWriter& BirdWriter::AddSerialOffsets(uint32_t serialAddress, uint32_t descriptorAddress) {
    std::vector<uint8_t> data;
    PutInt(data, serialAddress);
    PutInt(data, descriptorAddress);
    return Add(TYPE_SERIAL_OFFSETS, 0, std::move(data));
}

// The serial goes in as eight uppercase hex digits, the same form as AddInfoText's serial field.
BirdWriter& BirdWriter::AddInfo(uint32_t build, const std::string& version, uint32_t serial,
                                const std::string& model) {
    char serialText[16];
    snprintf(serialText, sizeof(serialText), "%08X", serial);
    return AddInfoText(std::to_string(build), version, serialText, model);
}

BirdWriter& BirdWriter::AddInfoText(const std::string& build, const std::string& version,
                                    const std::string& serial, const std::string& model) {
    // Four padded fields side by side, so the info block is always 4 × INFO_FIELD_SIZE bytes.
    std::string text =
        _padded_field(build) + _padded_field(version) + _padded_field(serial) + _padded_field(model);
    return Add(TYPE_INFO, 0, std::vector<uint8_t>(text.begin(), text.end()));
}

BirdWriter& BirdWriter::AddLoaderStart(uint32_t ivtAddress) {
    std::vector<uint8_t> data;
    PutInt(data, ivtAddress);
    return Add(TYPE_LOADER_START, 0, std::move(data));
}

BirdWriter& BirdWriter::SetVersion(uint16_t value) {
    version = value;
    return *this;
}

std::vector<uint8_t> BirdWriter::Container() const {
    std::vector<uint8_t> out;
    PutInt(out, static_cast<uint32_t>(blocks.size()));
    for (const Block& block : blocks) {
        // Type in the low five bits, flags in the top three, e.g. type 3 with flags 2 gives 0x43.
        out.push_back(static_cast<uint8_t>(block.type | block.flags << FLAG_SHIFT));
        PutInt(out, static_cast<uint32_t>(block.data.size()));
        out.insert(out.end(), block.data.begin(), block.data.end());
    }
    // The CRC covers the count and every block but not itself.
    PutInt(out, Checksum(out.data(), out.size()));
    return out;
}

// Writes the given count even when it differs from the number of blocks, takes the type byte
// unchecked and appends no CRC.
std::vector<uint8_t>
BirdWriter::RawContainer(uint32_t count,
                         const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& blocks) {
    std::vector<uint8_t> out;
    PutInt(out, count);
    for (const auto& [typeByte, data] : blocks) {
        out.push_back(typeByte);
        PutInt(out, static_cast<uint32_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

std::vector<uint8_t> BirdWriter::Bytes() const {
    return Wrap(Container(), version);
}

void BirdWriter::Write(const std::string& path) const {
    WriteBytes(path, Bytes());
}

std::vector<uint8_t> BirdWriter::Wrap(const std::vector<uint8_t>& container, uint16_t version) {
    // compressBound gives the worst-case size; the buffer is shrunk to the real size after
    // compressing.
    uLongf compressedSize = compressBound(container.size());
    std::vector<uint8_t> out{
        'b', 'i', 'r', 'd', static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version)};
    size_t header = out.size();
    out.resize(header + compressedSize);
    int z = compress2(out.data() + header, &compressedSize, container.data(), container.size(),
                      Z_BEST_COMPRESSION);
    if (z != Z_OK)
        throw std::runtime_error("zlib compression failed (" + std::to_string(z) + ")");
    out.resize(header + compressedSize);
    return out;
}

uint32_t BirdWriter::Checksum(const uint8_t* bytes, size_t length) {
    // CRC-32 started from zlib's initial value, so it depends only on these bytes.
    uLong crc = crc32(0L, Z_NULL, 0);
    return static_cast<uint32_t>(crc32_z(crc, bytes, length));
}

// Big-endian, e.g. 0x12345678 gives 12 34 56 78.
void BirdWriter::PutInt(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

void BirdWriter::WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    aErr e = WriteFileAtomically(path, bytes.data(), bytes.size());
    if (e != aErrNone)
        throw std::runtime_error("cannot write " + path + ": " + aError_GetErrorDescription(e));
}

std::vector<uint8_t> BirdWriter::EncodeRecoveryImage(const std::vector<uint8_t>& plain,
                                                     const Fingerprint& key) {
    uint8_t keyBytes[KEY_SIZE];
    for (size_t i = 0; i < KEY_SIZE; i++)
        keyBytes[i] = static_cast<uint8_t>(key[i / 4] >> (24 - 8 * (i % 4)));
    std::vector<uint8_t> out(plain.size());
    uint8_t previous = 0;
    for (size_t i = 0; i < plain.size(); i++) {
        // Each byte is XORed with the key byte, cycling every 16, and with the previous plain byte
        // (0 for the first), so decoding needs each byte decoded before it.
        out[i] = plain[i] ^ keyBytes[i % KEY_SIZE] ^ previous;
        previous = plain[i];
    }
    return out;
}

std::vector<uint8_t> BirdWriter::PatternImage(size_t length, uint32_t seed) {
    std::vector<uint8_t> out(length);
    // The same seed always gives the same bytes.
    uint32_t state = seed * 2654435761u + 0x9E3779B9u;
    // A zero state would stay zero under the shifts, so it is forced to 1.
    if (state == 0)
        state = 1;
    for (uint8_t& byte : out) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Each step of the xorshift gives one byte, the state's low eight bits.
        byte = static_cast<uint8_t>(state);
    }
    return out;
}
