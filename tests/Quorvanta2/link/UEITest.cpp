/*
 * Tests the UEI helpers: big-endian storing and reading of integers, decoding of packet fields
 * (the bytes-transfer trailer, full-packet length, which commands carry a UEI payload, stream
 * packets, reply matching), and aUEI_SendBytes, which cuts a byte string into packets. Held owns a
 * packet built from a byte vector with address 2 and destroys it at the end of its scope. Sent
 * collects each packet that SendBytes passes to _collect and can fail the send at a chosen packet
 * index.
 */
#include "aUEI.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace {

aPacket* _packet_of(std::vector<uint8_t> data) {
    return aPacket_CreateWithData(2, static_cast<uint8_t>(data.size()), data.data());
}

struct Held {
    aPacket* packet;
    explicit Held(std::vector<uint8_t> data) : packet(_packet_of(std::move(data))) {}
    ~Held() { aPacket_Destroy(&packet); }
};

TEST(UEIValues, BigEndianStoreAndRetrieve) {
    uint8_t bytes[4] = {};
    // The most significant byte is stored first, so 0x12345678 becomes 12 34 56 78.
    aUEI_StoreInt(bytes, 0x12345678);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(aUEI_RetrieveInt(bytes), 0x12345678u);

    const uint8_t shortBytes[] = {0xAB, 0xCD};
    EXPECT_EQ(aUEI_RetrieveShort(shortBytes), 0xABCD);
    aUEI_StoreShort(bytes, 0xFE01);
    EXPECT_EQ(bytes[0], 0xFE);
    EXPECT_EQ(bytes[1], 0x01);
}

TEST(UEIValues, ModifyIntBufferReadsBigEndianWords) {
    const uint8_t wire[] = {0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x01, 0x02};
    uint32_t words[2];
    // memcpy keeps the wire order; ModifyIntBuffer then turns each of the two words in place from
    // big-endian into host order, so 00 00 01 02 becomes 0x0102.
    memcpy(words, wire, sizeof(words));
    aUEI_ModifyIntBuffer(words, 2);
    EXPECT_EQ(words[0], 0x12345678u);
    EXPECT_EQ(words[1], 0x0102u);
}

TEST(UEIPacket, BytesTrailer) {
    // The trailer is the last data byte: its low seven bits are the sequence and its top bit the
    // continue flag, so 0x81 gives sequence 1 with more to come and 0x7F gives sequence 127 as the
    // last piece. A null packet gives 0 for both.
    Held middle({0x03, 0x08, 0x00, 0x81});
    EXPECT_EQ(aUEI_getBytesSequence(middle.packet), 1);
    EXPECT_EQ(aUEI_getBytesContinue(middle.packet), 1);
    Held last({0x03, 0x08, 0x00, 0xAA, 0x7F});
    EXPECT_EQ(aUEI_getBytesSequence(last.packet), 0x7F);
    EXPECT_EQ(aUEI_getBytesContinue(last.packet), 0);
    EXPECT_EQ(aUEI_getBytesSequence(nullptr), 0);
    EXPECT_EQ(aUEI_getBytesContinue(nullptr), 0);
}

TEST(UEIPacket, FullBytesPacketLengths) {
    for (uint8_t length = 0; length <= aPACKET_DATA_MAX; length++) {
        Held held(std::vector<uint8_t>(length, 1));
        // Every length from 0 to aPACKET_DATA_MAX is tried; only 27 bytes or more count as a full
        // bytes packet.
        EXPECT_EQ(aUEI_getBytesFullPacket(held.packet), length >= 27) << int(length);
    }
    EXPECT_FALSE(aUEI_getBytesFullPacket(nullptr));
}

TEST(UEIPacket, PayloadByCommand) {
    struct Case {
        uint8_t command;
        bool payload;
    } cases[] = {{0, false},  {1, false},  {3, true},  {9, false},   {10, true},
                 {73, false}, {95, false}, {96, true}, {173, false}, {175, false}};
    for (const Case& c : cases) {
        Held held({c.command, 0, 0});
        EXPECT_EQ(aUEI_isUEIPayload(held.packet), c.payload) << int(c.command);
        EXPECT_EQ(aUEI_isNotUEIPayload(held.packet), !c.payload) << int(c.command);
    }
    EXPECT_FALSE(aUEI_isNotUEIPayload(nullptr));
}

TEST(UEIPacket, StreamPackets) {
    struct Case {
        std::vector<uint8_t> data;
        bool stream;
    } cases[] = {
        {{0x03, 0x05, 0x41, 0x01, 0x00}, true},  {{0x03, 0x05, 0x41, 0x00}, false}, // too short
        {{0x03, 0x45, 0x41, 0x01, 0x00}, false}, // a get request, not a device value
        {{0x03, 0x05, 0x01, 0x01, 0x00}, false}, // no stream flag
        {{73, 0x05, 0x41, 0x01, 0x00}, false},   // link command without UEI payload
    };
    for (const Case& c : cases) {
        Held held(c.data);
        EXPECT_EQ(aUEI_isStreamPacket(held.packet), c.stream) << int(c.data[1]) << " " << c.data.size();
    }
    EXPECT_FALSE(aUEI_isStreamPacket(nullptr));
}

// An error reply fails its exchange with the code it names, and with aErrUnknown when it names none or
// names success.
TEST(UEIPacket, ErrorRepliesAlwaysCarryAFailure) {
    struct Case {
        std::vector<uint8_t> data;
        aUEI_ReplyMatch match;
        uint8_t code;
    } cases[] = {
        {{0x03, 0x05, aUEI_INDEX_ERROR | 0x01, aErrRange}, aUEI_REPLY_ERROR, aErrRange},
        {{0x03, 0x05, aUEI_INDEX_ERROR | 0x01, aErrNone}, aUEI_REPLY_ERROR, aErrUnknown},
        {{0x03, 0x05, aUEI_INDEX_ERROR | 0x01}, aUEI_REPLY_ERROR, aErrUnknown},
        {{0x03, 0x05, 0x01, 0x07}, aUEI_REPLY_VALUE, 0},
        {{0x03, 0x06, aUEI_INDEX_ERROR | 0x01, aErrRange}, aUEI_REPLY_OTHER, 0},
    };
    // state expects address 2, command 3, option 5 and index 1. A reply with the error bit on the
    // index is an error reply whose code lands in state.value.byteVal; one with option 6 matches
    // nothing.
    for (const Case& c : cases) {
        Held held(c.data);
        uei state{};
        state.address = 2;
        state.command = 0x03;
        state.option = 0x05;
        state.index = 0x01;
        EXPECT_EQ(aUEI_MatchReply(held.packet, &state), c.match) << c.data.size() << " " << int(c.data[2]);
        if (c.match == aUEI_REPLY_ERROR) {
            EXPECT_EQ(state.value.byteVal, c.code);
        }
    }
}

struct Sent {
    std::vector<std::vector<uint8_t>> packets;
    size_t failAt = SIZE_MAX;
};

// Once failAt packets have been taken, the next call fails with aErrTimeout and records nothing;
// every packet must be addressed to 4.
aErr _collect(const aPacket* packet, void* ref) {
    Sent* sent = static_cast<Sent*>(ref);
    if (sent->packets.size() == sent->failAt)
        return aErrTimeout;
    EXPECT_EQ(packet->address, 4);
    sent->packets.emplace_back(packet->data, packet->data + packet->length);
    return aErrNone;
}

std::vector<uint8_t> _counting_bytes(size_t length) {
    std::vector<uint8_t> bytes(length);
    std::iota(bytes.begin(), bytes.end(), uint8_t{0});
    return bytes;
}

// Each piece has three header bytes, up to 24 data bytes and a trailer, at most 28 in all. 50
// bytes go as 24, 24 and 2 with trailers 0x80, 0x81 and 0x02; 24 bytes fit one piece; 25 need a
// second piece of one byte; 0 bytes still send one piece of header and trailer.
TEST(UEIBytesSend, CutsIntoPiecesWithTrailers) {
    struct Case {
        size_t length;
        std::vector<size_t> lengths;
        std::vector<uint8_t> trailers;
    } cases[] = {
        {50, {28, 28, 6}, {0x80, 0x81, 0x02}},
        {24, {28}, {0x00}},
        {25, {28, 5}, {0x80, 0x01}},
        {0, {4}, {0x00}},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes = _counting_bytes(c.length);
        Sent sent;
        EXPECT_EQ(aUEI_SendBytes(4, 0x11, 0x8A, 0x21, bytes.data(), bytes.size(), _collect, &sent), aErrNone);
        ASSERT_EQ(sent.packets.size(), c.lengths.size()) << c.length;
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < sent.packets.size(); i++) {
            const std::vector<uint8_t>& data = sent.packets[i];
            ASSERT_EQ(data.size(), c.lengths[i]);
            EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 3),
                      (std::vector<uint8_t>{0x11, 0x8A, 0x21}));
            EXPECT_EQ(data.back(), c.trailers[i]);
            joined.insert(joined.end(), data.begin() + 3, data.end() - 1);
        }
        EXPECT_EQ(joined, bytes);
    }
}

// 130 pieces of 24 bytes: the sequence runs 0 to 127, wraps to 0 for piece 128, and the last piece
// carries sequence 1 without the continue bit.
TEST(UEIBytesSend, SequenceWrapsAfter127) {
    const std::vector<uint8_t> bytes = _counting_bytes(24 * 130);
    Sent sent;
    ASSERT_EQ(aUEI_SendBytes(4, 1, 2, 3, bytes.data(), bytes.size(), _collect, &sent), aErrNone);
    ASSERT_EQ(sent.packets.size(), 130u);
    EXPECT_EQ(sent.packets[127].back(), 0x80 | 127);
    EXPECT_EQ(sent.packets[128].back(), 0x80 | 0);
    EXPECT_EQ(sent.packets[129].back(), 1);
}

TEST(UEIBytesSend, StopsAtTheFirstError) {
    const std::vector<uint8_t> bytes = _counting_bytes(100);
    Sent sent;
    // The first packet is taken and the second fails, so SendBytes returns that failure and sends
    // nothing more; null data with a nonzero length or a null send procedure gives aErrParam.
    sent.failAt = 1;
    EXPECT_EQ(aUEI_SendBytes(4, 1, 2, 3, bytes.data(), bytes.size(), _collect, &sent), aErrTimeout);
    EXPECT_EQ(sent.packets.size(), 1u);
    EXPECT_EQ(aUEI_SendBytes(4, 1, 2, 3, nullptr, 5, _collect, &sent), aErrParam);
    EXPECT_EQ(aUEI_SendBytes(4, 1, 2, 3, bytes.data(), 5, nullptr, nullptr), aErrParam);
}

} // namespace
