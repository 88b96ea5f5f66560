#ifndef UPDATER_PAYLOADWRITER_H
#define UPDATER_PAYLOADWRITER_H

#include "AtomicFile.h"
#include "BirdStreamScan.h"
#include "base64.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Decodes a build's base64 payload as it arrives, writes the bytes straight into the file that is to
// become the stored build and reads the file's shape from them on the way, so that no more than the piece
// at hand is ever in memory and the file need not be read back. When the file could not be opened, or
// writing it failed, the payload is still decoded and scanned to the end: whether the download itself was
// good is told before the store's trouble.
class PayloadWriter {
public:
    explicit PayloadWriter(ReplacementFile& file) : file(file) {}

    void Take(const char* text, size_t length);

    // Some payload came at all.
    bool Received() const { return received; }
    // All of it was base64 in whole groups.
    bool Decoded() const { return decoder.Complete(); }
    // The shape of the file the decoded bytes make.
    const BirdStreamScan& Scan() const { return scan; }

private:
    ReplacementFile& file;
    Base64Decoder decoder;
    BirdStreamScan scan;
    std::vector<uint8_t> bytes;
    bool received = false;
};

#endif
