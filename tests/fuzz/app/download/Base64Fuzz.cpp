// A download's payload is base64 text from the server: any bytes may come, in pieces of any size. Whatever
// is encoded must decode to itself, and pieces must decode as the whole text does.
#include "FuzzSupport.h"
#include "base64.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The data decoded in pieces whose sizes the first byte sets; complete tells whether the decoder took it.
std::vector<uint8_t> _decode_in_pieces(const uint8_t* data, size_t size, bool& complete) {
    Base64Decoder decoder;
    std::vector<uint8_t> decoded;
    std::vector<uint8_t> out;
    size_t step = size > 0 ? data[0] % 17 + 1 : 1;
    for (size_t start = 0, i = 0; start < size; i++) {
        size_t piece = std::min(step + i % 3, size - start);
        out.resize(Base64Decoder::MostDecoded(piece));
        size_t length = decoder.Decode(reinterpret_cast<const char*>(data) + start, piece, out.data());
        FuzzCheck(length <= out.size(), "a piece decodes into the room it may take");
        decoded.insert(decoded.end(), out.begin(), out.begin() + static_cast<long>(length));
        start += piece;
    }
    complete = decoder.Complete();
    return decoded;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t length = 0;
    unsigned char* decoded = base64_decode(reinterpret_cast<const char*>(data), size, &length);
    if (decoded != nullptr)
        FuzzCheck(length <= size / 4 * 3 && decoded[length] == 0, "decoded bytes fit and end in a zero");
    bool complete = false;
    std::vector<uint8_t> pieces = _decode_in_pieces(data, size, complete);
    FuzzCheck(complete == (decoded != nullptr), "pieces are refused exactly when the whole is");
    FuzzCheck(decoded == nullptr || (pieces.size() == length &&
                                     (length == 0 || std::memcmp(pieces.data(), decoded, length) == 0)),
              "pieces decode as the whole does");
    free(decoded);

    size_t textLength = 0;
    char* text = base64_encode(data, size, &textLength);
    FuzzCheck(text != nullptr, "any bytes encode");
    unsigned char* back = base64_decode(text, textLength, &length);
    FuzzCheck(back != nullptr && length == size && (size == 0 || std::memcmp(back, data, size) == 0),
              "encoded bytes decode to themselves");
    free(back);
    free(text);
    return 0;
}
