// A download's payload is base64 text from the server: any bytes may come. Whatever is encoded must
// decode to itself.
#include "FuzzSupport.h"
#include "base64.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t length = 0;
    unsigned char* decoded = base64_decode(reinterpret_cast<const char*>(data), size, &length);
    if (decoded != nullptr)
        FuzzCheck(length <= size / 4 * 3 && decoded[length] == 0, "decoded bytes fit and end in a zero");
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
