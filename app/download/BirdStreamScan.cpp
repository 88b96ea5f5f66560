/*
 * Reads a BIRD file's shape as its bytes arrive: the header is copied aside, the rest is inflated
 * through one reusable 64 KiB window, and each window's output is walked by a small state machine
 * that records block headers and skips their data. State carries over between calls, so the bytes
 * may be cut anywhere. Once inflation ends, fails or passes the size cap, later bytes are ignored.
 */
#include "BirdStreamScan.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t WINDOW_SIZE = 64 * 1024;

} // namespace

BirdStreamScan::BirdStreamScan() : stream(std::make_unique<z_stream>()) {
    *stream = z_stream{};
    // A failed init leaves inflated as an error, so Inflate never runs and WellFormed stays false.
    if (inflateInit(stream.get()) != Z_OK)
        inflated = Z_MEM_ERROR;
}

BirdStreamScan::~BirdStreamScan() {
    inflateEnd(stream.get());
}

void BirdStreamScan::Take(const uint8_t* bytes, size_t length) {
    // Fills the header first; once it holds HEADER_SIZE bytes, taken is 0 and every byte goes to
    // the inflater.
    size_t taken = std::min(length, BirdFile::HEADER_SIZE - headerLength);
    memcpy(header + headerLength, bytes, taken);
    headerLength += taken;
    Inflate(bytes + taken, length - taken);
}

bool BirdStreamScan::IsBird() const {
    return BirdFile::VerifyHeader(header, headerLength);
}

// The chain of blocks must end exactly where the checksum begins, after as many blocks as the count
// says: just what the scan of a whole container requires.
bool BirdStreamScan::WellFormed() const {
    return inflated == Z_STREAM_END && containerSize >= BirdFile::COUNT_SIZE &&
           nextBlock + BirdFile::CHECKSUM_SIZE == containerSize && blocks.size() == GetInt(count);
}

void BirdStreamScan::Inflate(const uint8_t* bytes, size_t length) {
    if (length == 0 || inflated != Z_OK)
        return;
    if (!window)
        window.reset(new (std::nothrow) uint8_t[WINDOW_SIZE]);
    if (!window) {
        inflated = Z_MEM_ERROR;
        return;
    }
    stream->next_in = const_cast<Bytef*>(bytes);
    stream->avail_in = static_cast<uInt>(length);
    // A full window may leave more output waiting inside zlib, even when all the input is taken.
    do {
        stream->next_out = window.get();
        stream->avail_out = WINDOW_SIZE;
        inflated = inflate(stream.get(), Z_NO_FLUSH);
        // Z_BUF_ERROR from inflate only means no progress for want of input. Mapping it to Z_OK
        // leaves Z_BUF_ERROR to mean that the cap below was passed.
        if (inflated == Z_BUF_ERROR)
            inflated = Z_OK;
        size_t produced = WINDOW_SIZE - stream->avail_out;
        // A container beyond the cap is refused when loaded whole; so it is here.
        if (containerSize + produced > BirdFile::MAX_CONTAINER_SIZE)
            inflated = Z_BUF_ERROR;
        else
            ScanContainer(window.get(), produced);
    } while (inflated == Z_OK && (stream->avail_in > 0 || stream->avail_out == 0));
}

void BirdStreamScan::ScanContainer(const uint8_t* bytes, size_t length) {
    const uint8_t* end = bytes + length;
    while (bytes < end) {
        size_t available = static_cast<size_t>(end - bytes);
        size_t taken;
        // containerSize is the offset of the next byte. The first COUNT_SIZE bytes fill count,
        // bytes before nextBlock are block data and are skipped, and the rest collect into the
        // next block header.
        if (containerSize < BirdFile::COUNT_SIZE) {
            taken = std::min<size_t>(available, BirdFile::COUNT_SIZE - containerSize);
            memcpy(count + containerSize, bytes, taken);
        } else if (containerSize < nextBlock) {
            taken = static_cast<size_t>(std::min<uint64_t>(available, nextBlock - containerSize));
        } else {
            taken = std::min(available, BirdFile::BLOCK_HEADER_SIZE - blockHeaderLength);
            memcpy(blockHeader + blockHeaderLength, bytes, taken);
            blockHeaderLength += taken;
            if (blockHeaderLength == BirdFile::BLOCK_HEADER_SIZE) {
                BirdBlock block;
                block.type = blockHeader[0] & BirdFile::BIRD_FILE_TYPE_MASK;
                block.flags = static_cast<uint8_t>((blockHeader[0] & BirdFile::BIRD_FILE_FLAG_MASK) >>
                                                   BirdFile::FLAG_SHIFT);
                block.length = GetInt(blockHeader + 1);
                blocks.push_back(block);
                // uint64_t keeps the sum from wrapping on large lengths; a block of length L whose
                // header starts at P moves nextBlock to P + BLOCK_HEADER_SIZE + L.
                nextBlock += BirdFile::BLOCK_HEADER_SIZE + uint64_t(block.length);
                blockHeaderLength = 0;
            }
        }
        containerSize += taken;
        bytes += taken;
    }
}
