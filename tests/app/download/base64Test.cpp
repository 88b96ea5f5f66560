#include "base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// The decoded bytes, or nothing when the decoder refused the text.
std::unique_ptr<std::string> _decode(const std::string& text) {
    size_t length = 12345;
    unsigned char* bytes = base64_decode(text.data(), text.size(), &length);
    if (bytes == nullptr)
        return nullptr;
    EXPECT_EQ(bytes[length], 0) << "decoded bytes end with a zero byte";
    auto decoded = std::make_unique<std::string>(reinterpret_cast<char*>(bytes), length);
    free(bytes);
    return decoded;
}

std::string _encode(const std::string& bytes) {
    size_t length = 0;
    char* text = base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &length);
    std::string encoded(text, length);
    EXPECT_EQ(text[length], '\0');
    free(text);
    return encoded;
}

TEST(Base64Test, DecodesGroupsAndFill) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"QUJD", "ABC"},
        {"QUI=", "AB"},
        {"QQ==", "A"},
        {"AP8A", std::string("\x00\xff\x00", 3)},
        {"+/+/", "\xfb\xff\xbf"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<std::string> decoded = _decode(c.text);
        ASSERT_NE(decoded, nullptr) << c.text;
        EXPECT_EQ(*decoded, c.bytes) << c.text;
    }
}

TEST(Base64Test, RoundTripsEveryRemainderAndEveryByte) {
    std::string all;
    for (int i = 0; i < 256; i++)
        all += static_cast<char>(i);
    for (size_t length : {0, 1, 2, 3, 4, 5, 255, 256}) {
        std::string bytes = all.substr(0, length);
        std::string text = _encode(bytes);
        EXPECT_EQ(text.size(), 4 * ((length + 2) / 3));
        std::unique_ptr<std::string> decoded = _decode(text);
        ASSERT_NE(decoded, nullptr) << length;
        EXPECT_EQ(*decoded, bytes) << length;
    }
    EXPECT_EQ(_encode("ABC"), "QUJD");
    EXPECT_EQ(_encode("AB"), "QUI=");
}

// A payload damaged on the way must not turn into a file of wrong bytes, nor make the decoder read
// outside its table.
TEST(Base64Test, RefusesTextOutsideTheAlphabet) {
    const std::vector<std::vector<std::string>> refused = {
        {"QUJDR", "QUJ"},                                // length not a multiple of 4
        {"QU D", "QUJ\r"},                               // white space and line ends
        {"QU-D", "QU_D"},                                // the URL-safe alphabet is another alphabet
        {"Q=JD", "QU=D", "====", "A==="},                // fill only at the end
        {"QUJ\x80", "QUJ\xff", std::string("QU\0D", 4)}, // bytes past the table's printable range
    };
    for (const std::vector<std::string>& group : refused)
        for (const std::string& text : group)
            EXPECT_EQ(_decode(text), nullptr) << text;
}

// What a Base64Decoder makes of text given in the pieces that the cuts mark, and whether it takes the
// whole; none when it refuses it.
std::unique_ptr<std::string> _decode_in_pieces(const std::string& text, const std::vector<size_t>& cuts) {
    Base64Decoder decoder;
    std::string decoded;
    size_t start = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(text.size());
    for (size_t end : ends) {
        std::vector<uint8_t> out(Base64Decoder::MostDecoded(end - start));
        size_t length = decoder.Decode(text.data() + start, end - start, out.data());
        EXPECT_LE(length, out.size());
        decoded.append(reinterpret_cast<const char*>(out.data()), length);
        start = end;
    }
    if (!decoder.Complete())
        return nullptr;
    return std::make_unique<std::string>(decoded);
}

std::string _cuts_text(const std::vector<size_t>& cuts) {
    std::string text;
    for (size_t cut : cuts)
        text += " " + std::to_string(cut);
    return text;
}

// A download comes in pieces cut anywhere, also inside a group or its fill: cut once or twice at every
// place, and one character at a time, the pieces decode exactly as the whole text does, and are refused
// exactly when it is.
TEST(Base64DecoderTest, PiecesCutAnywhereDecodeAsTheWhole) {
    const std::vector<std::string> texts = {
        "",         "QUJD",     "QUI=",     "QQ==",        "QUJDREVG",     "QUJDREU=", "QUJDRA==",
        "+/+/AP8A", "QUJDR",    "QUJ",      "QU\rD",       "QUJD\r\n",     "Q=JD",     "QUJDQ===",
        "QQ==QUJD", "QUI=QQ==", "QUJD====", "QUJ\x80QUJD", "QUJDQUI=QUJD", "QQ==\n",   "A===",
    };
    for (const std::string& text : texts) {
        std::unique_ptr<std::string> whole = _decode(text);
        std::vector<std::vector<size_t>> cutsList = {{}};
        for (size_t i = 0; i <= text.size(); i++)
            for (size_t j = i; j <= text.size(); j++)
                cutsList.push_back({i, j});
        std::vector<size_t> everyCharacter;
        for (size_t i = 1; i < text.size(); i++)
            everyCharacter.push_back(i);
        cutsList.push_back(everyCharacter);
        for (const std::vector<size_t>& cuts : cutsList) {
            std::unique_ptr<std::string> pieces = _decode_in_pieces(text, cuts);
            ASSERT_EQ(pieces == nullptr, whole == nullptr) << "[" << text << "] cut at" << _cuts_text(cuts);
            if (whole) {
                EXPECT_EQ(*pieces, *whole) << "[" << text << "] cut at" << _cuts_text(cuts);
            }
        }
    }
}

// Once the text is found to be no base64, later pieces write nothing, however good they are; a group
// with fill ends the text, so base64 after it is refused too.
TEST(Base64DecoderTest, NothingIsWrittenAfterGarbageOrTheEnd) {
    struct Case {
        std::string first;
        std::string decodedFirst;
    };
    const std::vector<Case> cases = {{"QUJD*", "ABC"}, {"QU*D", ""}, {"QUI=", "AB"}, {"QQ==Q", "A"}};
    for (const Case& c : cases) {
        Base64Decoder decoder;
        std::vector<uint8_t> out(Base64Decoder::MostDecoded(16));
        size_t length = decoder.Decode(c.first.data(), c.first.size(), out.data());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), length), c.decodedFirst) << c.first;
        EXPECT_EQ(decoder.Decode("QUJDQUJD", 8, out.data()), 0u) << c.first;
        EXPECT_TRUE(decoder.Failed()) << c.first;
        EXPECT_FALSE(decoder.Complete()) << c.first;
    }
}

} // namespace
