#ifndef UPDATER_BIRDSTREAMSCAN_H
#define UPDATER_BIRDSTREAMSCAN_H

#include "BirdFile.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>
#include <zlib.h>

// The shape of a BIRD file read from its bytes as they come, without holding the file or its container:
// the container is unpacked through a small window and only the block headers in it are kept. It tells
// what loading the whole file would tell of its shape: whether it is a BIRD file at all, and whether its
// blocks fit the container as it describes them, with their types and lengths.
class BirdStreamScan {
public:
    BirdStreamScan();
    ~BirdStreamScan();
    BirdStreamScan(const BirdStreamScan&) = delete;
    BirdStreamScan& operator=(const BirdStreamScan&) = delete;

    // The next bytes of the file.
    void Take(const uint8_t* bytes, size_t length);

    // After the last byte: true when the file begins as BirdFile::VerifyHeader requires.
    bool IsBird() const;
    // After the last byte: BirdFile::wellFormed of the file loaded whole.
    bool WellFormed() const;
    // The blocks in file order as far as the scan found them, with type, flags and length; their data and
    // address are not kept.
    const std::vector<BirdBlock>& Blocks() const { return blocks; }

private:
    void Inflate(const uint8_t* bytes, size_t length);
    void ScanContainer(const uint8_t* bytes, size_t length);

    uint8_t header[BirdFile::HEADER_SIZE] = {};
    size_t headerLength = 0;
    std::unique_ptr<z_stream> stream;
    int inflated = Z_OK; // Z_STREAM_END once the container is whole, an error code once it cannot be
    std::unique_ptr<uint8_t[]> window;

    uint64_t containerSize = 0;
    uint8_t count[BirdFile::COUNT_SIZE] = {};
    uint64_t nextBlock = BirdFile::COUNT_SIZE; // where the next block's header begins
    uint8_t blockHeader[BirdFile::BLOCK_HEADER_SIZE] = {};
    size_t blockHeaderLength = 0;
    std::vector<BirdBlock> blocks;
};

#endif
