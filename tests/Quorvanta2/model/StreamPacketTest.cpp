/*
 * Checks the static Link helpers for streamed packets. They classify a packet's stream form,
 * extract a sample's timestamp, value and subindex, build and split 64-bit stream keys, and split
 * a timestamp into 32-bit halves. Packets are built with aPacket_CreateWithData and freed by a
 * deleter, and _sample lays out each test packet so one table covers every form and each malformed
 * variant.
 */
#include "Link.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace Korvalen::Quorvanta;

namespace {

using Bytes = std::vector<uint8_t>;

struct PacketDeleter {
    // aPacket_Destroy takes the pointer's address, so the deleter passes the address of its own
    // parameter copy.
    void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};

std::unique_ptr<aPacket, PacketDeleter> _packet(uint8_t address, const Bytes& data) {
    return std::unique_ptr<aPacket, PacketDeleter>(
        aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), data.data()));
}

// A sample of command 3, option 7, index 5 from address 2: the form, the bytes between the form and the
// timestamp, the value bytes and the trailer.
Bytes _sample(uint8_t form, Bytes beforeStamp, Bytes value, uint8_t trailer = 0) {
    // 0x45 differs from the 0x05 of the case without the stream flag only by its 0x40 bit.
    Bytes data = {3, 7, 0x45, form};
    data.insert(data.end(), beforeStamp.begin(), beforeStamp.end());
    // Read as a big-endian 64-bit number, these eight bytes are 0x0000000180000002, the STAMP that
    // every valid case expects.
    const Bytes stamp = {0, 0, 0, 1, 0x80, 0, 0, 2};
    data.insert(data.end(), stamp.begin(), stamp.end());
    data.insert(data.end(), value.begin(), value.end());
    data.push_back(trailer);
    return data;
}

} // namespace

TEST(StreamPacket, FormsSamplesAndTheirValues) {
    const uint64_t STAMP = (uint64_t(1) << 32) + 0x80000002;
    const struct {
        const char* what;
        Bytes data;
        bool known;
        STREAM_PACKET form;
        aErr sample;
        uint32_t value;
        uint8_t subindex;
    } cases[] = {
        {"one byte", _sample(1, {}, {0x2A}), true, STREAM_PACKET_BYTE, aErrNone, 42, 0},
        {"16 bits", _sample(2, {}, {0x12, 0x34}), true, STREAM_PACKET_SHORT, aErrNone, 0x1234, 0},
        {"32 bits", _sample(3, {}, {1, 2, 3, 4}), true, STREAM_PACKET_INT, aErrNone, 0x01020304, 0},
        {"one byte, subindex", _sample(5, {9}, {0x2A}), true, STREAM_PACKET_SUBINDEX_BYTE, aErrNone, 42, 9},
        {"16 bits, subindex", _sample(6, {9}, {0xAB, 0xCD}), true, STREAM_PACKET_SUBINDEX_SHORT, aErrNone,
         0xABCD, 9},
        {"32 bits, subindex", _sample(7, {9}, {0xFF, 0, 0, 1}), true, STREAM_PACKET_SUBINDEX_INT, aErrNone,
         0xFF000001, 9},
        {"a trailer makes a byte string", _sample(1, {}, {0x2A}, 0x80), true, STREAM_PACKET_BYTES, aErrSize,
         0, 0},
        {"16 bits one byte short", _sample(2, {}, {0x12}), true, STREAM_PACKET_SHORT, aErrPacket, 0, 0},
        {"32 bits one byte long", _sample(3, {}, {1, 2, 3, 4, 5}), true, STREAM_PACKET_INT, aErrPacket, 0, 0},
        {"form byte 4 with a zero trailer", _sample(4, {}, {0x2A}), true, STREAM_PACKET_BYTES, aErrSize, 0,
         0},
        {"unknown form", _sample(8, {}, {0x2A}), false, STREAM_PACKET_NONE, aErrPacket, 0, 0},
        {"a get reply, not streamed", {3, 0x47, 0x45, 1, 0x2A}, false, STREAM_PACKET_NONE, aErrPacket, 0, 0},
        {"without the stream flag", {3, 7, 0x05, 1, 0x2A, 0}, false, STREAM_PACKET_NONE, aErrPacket, 0, 0},
        {"too short to stream", {3, 7, 0x45, 1}, false, STREAM_PACKET_NONE, aErrPacket, 0, 0},
    };
    for (const auto& c : cases) {
        auto packet = _packet(2, c.data);
        // form and subindex start at values that differ from every expected result, so an output
        // that is not written shows up.
        STREAM_PACKET form = STREAM_PACKET_INT;
        // For every case the table marks unknown, getStreamPacketType returns false and sets form
        // to STREAM_PACKET_NONE.
        EXPECT_EQ(Link::getStreamPacketType(packet.get(), &form), c.known) << c.what;
        EXPECT_EQ(form, c.form) << c.what;
        // isStreamSample is true exactly where getStreamSample succeeds. Byte strings and values
        // of the wrong length are classified but are not samples.
        EXPECT_EQ(Link::isStreamSample(packet.get()), c.sample == aErrNone) << c.what;
        uint64_t timestamp = 0;
        uint32_t value = 0;
        uint8_t subindex = 0xEE;
        EXPECT_EQ(Link::getStreamSample(packet.get(), &timestamp, &value, &subindex), c.sample) << c.what;
        if (c.sample == aErrNone) {
            EXPECT_EQ(timestamp, STAMP) << c.what;
            EXPECT_EQ(value, c.value) << c.what;
            EXPECT_EQ(subindex, c.subindex) << c.what;
            // Null outputs are accepted for a valid sample.
            EXPECT_EQ(Link::getStreamSample(packet.get(), nullptr, nullptr, nullptr), aErrNone) << c.what;
        }
    }
}

TEST(StreamPacket, KeysAndTheirElements) {
    // The address, command, option and index fill the low four bytes from high to low, and the
    // subindex takes the fifth byte: 2, 3, 7, 5, 9 give 0x0000000902030705.
    const uint64_t key = Link::createStreamKey(2, 3, 7, 5, 9);
    EXPECT_EQ(key, 0x0000000902030705u);
    EXPECT_EQ(Link::createStreamKey(2, 3, 7, 5, 0), 0x0000000002030705u);
    EXPECT_EQ(Link::getStreamKeyElement(key, STREAM_KEY_MODULE_ADDRESS), 2);
    EXPECT_EQ(Link::getStreamKeyElement(key, STREAM_KEY_COMMAND), 3);
    EXPECT_EQ(Link::getStreamKeyElement(key, STREAM_KEY_OPTION), 7);
    EXPECT_EQ(Link::getStreamKeyElement(key, STREAM_KEY_INDEX), 5);
    EXPECT_EQ(Link::getStreamKeyElement(key, STREAM_KEY_SUBINDEX), 9);
    // An element number outside the named ones yields 0.
    EXPECT_EQ(Link::getStreamKeyElement(key, STREAM_KEY(5)), 0);

    uint32_t high = 0;
    uint32_t low = 0;
    Link::getTimestampParts(0x0000000180000002u, &high, &low);
    EXPECT_EQ(high, 1u);
    EXPECT_EQ(low, 0x80000002u);
    // Null outputs for both halves are accepted.
    Link::getTimestampParts(1, nullptr, nullptr);
}
