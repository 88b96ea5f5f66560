#ifndef UPDATER_BASE64_H
#define UPDATER_BASE64_H

#include <cstddef>
#include <cstdint>

// Standard base64 (A-Z, a-z, 0-9, "+", "/", "=" as fill). Both functions return a buffer from malloc
// that the caller releases with free().

// The decoded bytes followed by one zero byte; *output_length receives their count. Returns nullptr
// when the length is not a multiple of 4 or the text holds a character outside the alphabet ("="
// counts as fill only in the last two places).
unsigned char* base64_decode(const char* data, size_t input_length, size_t* output_length);

// The text of 4 * ceil(input_length / 3) characters followed by a zero byte; *output_length receives
// its length without the zero.
char* base64_encode(const unsigned char* data, size_t input_length, size_t* output_length);

// Decodes base64 text that comes in pieces of any size, as a download brings it, so that the text is
// never held whole: each group of four characters is decoded as soon as it is complete, and the few
// characters of a group cut between two pieces wait for the next. The pieces joined are accepted exactly
// when base64_decode accepts them, and decode to the same bytes.
class Base64Decoder {
public:
    static constexpr size_t GROUP_CHARACTERS = 4;
    static constexpr size_t GROUP_BYTES = 3;

    // The room out needs for one Decode of length characters.
    static constexpr size_t MostDecoded(size_t length) {
        return (length + GROUP_CHARACTERS - 1) / GROUP_CHARACTERS * GROUP_BYTES;
    }

    // Decodes the groups that text completes into out and returns the count of bytes written. Once the
    // text so far is no base64 (a character outside the alphabet, or anything after a group with fill),
    // nothing more is written.
    size_t Decode(const char* text, size_t length, uint8_t* out);
    // True when everything given so far was base64 ending with a whole group.
    bool Complete() const { return !failed && pendingCount == 0; }
    bool Failed() const { return failed; }

private:
    size_t DecodeGroup(const unsigned char* group, uint8_t* out);

    unsigned char pending[GROUP_CHARACTERS] = {};
    size_t pendingCount = 0;
    bool ended = false; // a group with fill was decoded: it must be the last
    bool failed = false;
};

#endif
