#include "PayloadWriter.h"

void PayloadWriter::Take(const char* text, size_t length) {
    received = received || length > 0;
    // Pieces come in the transfer's buffer size, so the room is made once.
    if (bytes.size() < Base64Decoder::MostDecoded(length))
        bytes.resize(Base64Decoder::MostDecoded(length));
    size_t decoded = decoder.Decode(text, length, bytes.data());
    if (decoded == 0)
        return;
    file.Write(bytes.data(), decoded);
    scan.Take(bytes.data(), decoded);
}
