/*
 * Encodes whole buffers and decodes base64 either whole or in pieces; the whole decoder runs the
 * piecewise one, so both accept the same text. Decoding looks each character up in a 256-entry
 * table and makes three bytes per group of four digits. A group with fill or a character outside
 * the alphabet goes to a slower check that ends or fails the text.
 */
#include "base64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char encoding_table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Fill characters per input_length % 3: one leftover byte makes two "=", two leftover bytes make
// one.
constexpr size_t mod_table[] = {0, 2, 1};
constexpr char FILL = '=';
// FILL_VALUE and NOT_IN_ALPHABET both carry bits of NOT_A_DIGIT, while 0 to 63 carry none, so one
// mask test finds any character that is not a digit.
constexpr uint8_t NOT_IN_ALPHABET = 0xFF;
constexpr uint8_t FILL_VALUE = 0x40;
// Set in the table value of every character that is not one of the 64 digits.
constexpr uint8_t NOT_A_DIGIT = 0xC0;

// Indexed by every possible byte, so no input character can reach outside it.
constexpr std::array<uint8_t, 256> _make_decoding_table() {
    std::array<uint8_t, 256> table{};
    table.fill(NOT_IN_ALPHABET);
    for (uint8_t i = 0; i < 64; i++)
        table[static_cast<unsigned char>(encoding_table[i])] = i;
    table[static_cast<unsigned char>(FILL)] = FILL_VALUE;
    return table;
}

constexpr std::array<uint8_t, 256> DECODING_TABLE = _make_decoding_table();

} // namespace

unsigned char* base64_decode(const char* data, size_t input_length, size_t* output_length) {
    if (input_length % Base64Decoder::GROUP_CHARACTERS != 0)
        return nullptr;
    // One byte past the most the text can decode to, for the zero that ends the result.
    auto* decoded = static_cast<unsigned char*>(malloc(Base64Decoder::MostDecoded(input_length) + 1));
    if (decoded == nullptr)
        return nullptr;
    Base64Decoder decoder;
    size_t length = decoder.Decode(data, input_length, decoded);
    if (!decoder.Complete()) {
        free(decoded);
        return nullptr;
    }
    decoded[length] = 0;
    *output_length = length;
    return decoded;
}

char* base64_encode(const unsigned char* data, size_t input_length, size_t* output_length) {
    // Rounds up to whole groups: 5 bytes give 4 * (7 / 3) = 8 characters.
    size_t length = 4 * ((input_length + 2) / 3);
    auto* encoded = static_cast<char*>(malloc(length + 1));
    if (encoded == nullptr)
        return nullptr;
    // Bytes past the end count as zero; the characters they make are overwritten with fill below,
    // so 5 bytes end in one "=" (mod_table[2]).
    for (size_t i = 0, j = 0; i < input_length; i += 3) {
        uint32_t triple = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < input_length)
            triple |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < input_length)
            triple |= data[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6)
            encoded[j++] = encoding_table[(triple >> shift) & 0x3F];
    }
    for (size_t i = 0; i < mod_table[input_length % 3]; i++)
        encoded[length - 1 - i] = FILL;
    encoded[length] = 0;
    *output_length = length;
    return encoded;
}

size_t Base64Decoder::Decode(const char* text, size_t length, uint8_t* out) {
    if (failed || length == 0)
        return 0;
    auto* characters = reinterpret_cast<const unsigned char*>(text);
    size_t written = 0;
    // A group cut by the last piece is finished first; if this piece is still too short, it waits
    // and nothing is written.
    if (pendingCount > 0) {
        size_t taken = std::min(GROUP_CHARACTERS - pendingCount, length);
        memcpy(pending + pendingCount, characters, taken);
        pendingCount += taken;
        characters += taken;
        length -= taken;
        if (pendingCount < GROUP_CHARACTERS)
            return 0;
        pendingCount = 0;
        written = DecodeGroup(pending, out);
    }
    const unsigned char* end = characters + length / GROUP_CHARACTERS * GROUP_CHARACTERS;
    for (; characters < end && !failed; characters += GROUP_CHARACTERS) {
        uint32_t a = DECODING_TABLE[characters[0]];
        uint32_t b = DECODING_TABLE[characters[1]];
        uint32_t c = DECODING_TABLE[characters[2]];
        uint32_t d = DECODING_TABLE[characters[3]];
        // Fill, a character outside the alphabet, or any group after one with fill takes the slow
        // path.
        if (((a | b | c | d) & NOT_A_DIGIT) != 0 || ended) {
            written += DecodeGroup(characters, out + written);
            continue;
        }
        uint32_t triple = a << 18 | b << 12 | c << 6 | d;
        out[written] = static_cast<uint8_t>(triple >> 16);
        out[written + 1] = static_cast<uint8_t>(triple >> 8);
        out[written + 2] = static_cast<uint8_t>(triple);
        written += GROUP_BYTES;
    }
    size_t rest = length % GROUP_CHARACTERS;
    if (!failed && rest > 0) {
        memcpy(pending, characters, rest);
        pendingCount = rest;
    }
    return written;
}

// The slow way, for the last group with its fill and for what is no base64 at all.
size_t Base64Decoder::DecodeGroup(const unsigned char* group, uint8_t* out) {
    uint8_t values[GROUP_CHARACTERS];
    for (size_t i = 0; i < GROUP_CHARACTERS; i++)
        values[i] = DECODING_TABLE[group[i]];
    size_t digits = 0;
    // Counts the leading digits. Everything after them must be fill, and at least two digits are
    // needed: "QQ==" gives the single byte 0x41, while "Q===" or "QQ=Q" fail.
    while (digits < GROUP_CHARACTERS && (values[digits] & NOT_A_DIGIT) == 0)
        digits++;
    bool fillToEnd = std::all_of(values + digits, values + GROUP_CHARACTERS,
                                 [](uint8_t value) { return value == FILL_VALUE; });
    if (ended || digits < 2 || !fillToEnd) {
        failed = true;
        return 0;
    }
    // A group with fill ends the text; any group after it fails at the check above.
    ended = digits < GROUP_CHARACTERS;
    uint32_t triple = 0;
    for (size_t i = 0; i < GROUP_CHARACTERS; i++)
        triple = triple << 6 | (i < digits ? values[i] : 0);
    // n digits carry n - 1 whole bytes, taken from the top of the 24 bits.
    size_t count = digits - 1;
    for (size_t i = 0; i < count; i++)
        out[i] = static_cast<uint8_t>(triple >> (16 - 8 * i));
    return count;
}
