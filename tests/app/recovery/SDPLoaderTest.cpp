// The protocol against a scripted transport: the bytes each operation sends and how answers decide.

#include "SDPLoader.h"
#include "HID_SDPLoader.h"
#include "Serial_SDPLoader_unix.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

namespace {

using Bytes = SDPLoader::Bytes;

// Answers over the serial framing: the security word, then the little-endian status word.
Bytes _answer(uint32_t word) {
    // Each shift by 8, 16 or 24 is truncated to one byte, so 0x11223344 comes out as 0x44, 0x33,
    // 0x22, 0x11 after the four fixed bytes.
    return {0x56,
            0x78,
            0x78,
            0x56,
            static_cast<uint8_t>(word),
            static_cast<uint8_t>(word >> 8),
            static_cast<uint8_t>(word >> 16),
            static_cast<uint8_t>(word >> 24)};
}

// Records what is written; each read with a time-out takes the next scripted answer (none once they
// are used up), a poll with none takes what `unexpected` holds.
struct ScriptedTransport : SDPLoader_Interface {
    // A reference to the fixture's vector, so the writes can still be read after the loader has
    // taken ownership of the transport.
    std::vector<Bytes>& writes;
    std::deque<Bytes> answers;
    // Handed out only to polls, meaning reads with a zero time-out; an empty value means the boot
    // ROM has said nothing.
    Bytes unexpected;
    // A failing write is still recorded before -1 is returned, so the outcome table counts
    // attempted writes and not only successful ones.
    bool failWrites = false;

    explicit ScriptedTransport(std::vector<Bytes>& record) : writes(record) {}
    bool Init() override { return true; }
    ssize_t WriteData(const Bytes& buffer) override {
        writes.push_back(buffer);
        return failWrites ? -1 : static_cast<ssize_t>(buffer.size());
    }
    ssize_t ReadData(Bytes& buffer, int timeoutMs) override {
        // A poll never takes a scripted answer, so the queue stays reserved for reads that wait
        // for a reply.
        Bytes next = timeoutMs == 0 ? unexpected : Bytes{};
        if (timeoutMs != 0 && !answers.empty()) {
            next = answers.front();
            answers.pop_front();
        }
        buffer.insert(buffer.end(), next.begin(), next.end());
        return static_cast<ssize_t>(next.size());
    }
    bool GetDataFromBuffer(const Bytes& buffer, uint32_t& value) const override {
        // Decoding goes through the serial transport's own parser, so the scripted answers are
        // judged by the same rules as real serial ones.
        return Serial_SDPLoader("").GetDataFromBuffer(buffer, value);
    }
};

struct SDPLoaderTest : ::testing::Test {
    std::vector<Bytes> writes;
    // Non-owning: the loader owns the transport after SetLoader, and both live exactly as long as
    // the fixture.
    ScriptedTransport* transport = nullptr;
    SDPLoader loader;

    SDPLoaderTest() {
        auto owned = std::make_unique<ScriptedTransport>(writes);
        // The raw pointer has to be taken before the move, because owned is empty afterwards.
        transport = owned.get();
        loader.SetLoader(std::move(owned));
    }
};

// Commands are compared as whole buffers of MAX_COMMAND_BYTES, so the expected head is padded with
// zeros to that size.
Bytes _command(std::initializer_list<uint8_t> head) {
    Bytes buffer(head);
    buffer.resize(SDPLoader::MAX_COMMAND_BYTES, 0);
    return buffer;
}

TEST_F(SDPLoaderTest, SendsTheLoaderInReportsOfAtMostAKilobyteAndTheStatusConfirmsIt) {
    // The first answer satisfies the opening command and the second confirms the data; no other
    // reads get an answer.
    transport->answers = {_answer(SDPLoader::STATUS_OK), _answer(SDPLoader::WRITE_COMPLETE)};
    Bytes data(2500);
    for (size_t i = 0; i < data.size(); ++i) {
        // Multiplying by 7 and truncating gives a sequence that does not repeat at a 1024-byte
        // boundary, so a chunk that is dropped or reordered changes the carried bytes.
        data[i] = static_cast<uint8_t>(i * 7);
    }

    ASSERT_EQ(SDPLoader::SDP_OK, loader.WriteLoader(data, 0x20000000));

    // The opening command, the write command and three data reports: 2500 bytes split as 1024 +
    // 1024 + 452.
    ASSERT_EQ(5u, writes.size());
    EXPECT_EQ(_command({0x01, 0x05, 0x05}), writes[0]);
    // Bytes 3 to 6 hold the address 0x20000000 big-endian and bytes 8 to 11 hold the count
    // 0x000009C4, which is 2500.
    EXPECT_EQ(_command({0x01, 0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x09, 0xC4}), writes[1]);
    Bytes carried;
    for (size_t i = 2; i < writes.size(); ++i) {
        EXPECT_EQ(SDPLoader::DATA_REPORT, writes[i][0]);
        carried.insert(carried.end(), writes[i].begin() + 1, writes[i].end());
    }
    // Each report is one DATA_REPORT byte followed by at most 1024 data bytes: 1025, 1025 and 453.
    EXPECT_EQ((std::vector<size_t>{1025, 1025, 453}),
              (std::vector<size_t>{writes[2].size(), writes[3].size(), writes[4].size()}));
    EXPECT_EQ(data, carried);
}

TEST_F(SDPLoaderTest, JumpAndRegisterCommandsCarryTheirAddress) {
    // No answer is queued at this point, and a jump with only empty reads still counts as SDP_OK.
    EXPECT_EQ(SDPLoader::SDP_OK, loader.StartLoader(0x20000400));
    // The first answer goes to the command in writes[1]; the next two are the words read at the
    // two register addresses, in the order they are requested.
    transport->answers = {_answer(SDPLoader::STATUS_OK), _answer(0x11223344), _answer(0xAABBCCDD)};
    uint64_t fingerprint = 0;

    ASSERT_EQ(SDPLoader::SDP_OK, loader.GetFingerprint(fingerprint));

    EXPECT_EQ(_command({0x01, 0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00}), writes[0]);
    // The two register reads differ only in the address byte, 0x10 against 0x20; the first one
    // yields the low half of the fingerprint.
    EXPECT_EQ(_command({0x01, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x10, 0x20, 0x00, 0x00, 0x00, 0x04}), writes[2]);
    EXPECT_EQ(_command({0x01, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x20, 0x20, 0x00, 0x00, 0x00, 0x04}), writes[3]);
    // The second word is shifted into the upper 32 bits and the first word fills the lower 32.
    EXPECT_EQ(0xAABBCCDD11223344u, fingerprint);
}

TEST_F(SDPLoaderTest, OutcomesOfAWrite) {
    struct Case {
        const char* name;
        std::deque<Bytes> answers;
        Bytes unexpected;
        bool failWrites;
        SDPLoader::Result result;
        size_t writes;
    };
    // Worked counts, with 100 data bytes fitting in one report: silence gives five probes; an
    // answer to the second probe gives two probes, the write command and the report, which is 4; a
    // refused or half answer comes after probe, command and report, which is 3; a poll that
    // returns bytes stops the transfer after probe and command, which is 2.
    const Case cases[] = {
        {"silent boot ROM: five probes", {}, {}, false, SDPLoader::SDP_NOT_ANSWERING, 5},
        {"the second probe answered", {{}, _answer(0)}, {}, false, SDPLoader::SDP_NOT_CONFIRMED, 4},
        {"refused status", {_answer(0), _answer(0x33333333)}, {}, false, SDPLoader::SDP_NOT_CONFIRMED, 3},
        {"half an answer",
         {_answer(0), {0x56, 0x78, 0x78, 0x56, 0x88, 0x88}},
         {},
         false,
         SDPLoader::SDP_NOT_CONFIRMED,
         3},
        {"boot ROM speaks during the data", {_answer(0)}, {0x56}, false, SDPLoader::SDP_TRANSFER_ABORTED, 2},
        {"transport fails every write", {}, {}, true, SDPLoader::SDP_NOT_ANSWERING, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The loader and transport are shared by all cases, so the record and the whole script are
        // reset before each one.
        writes.clear();
        transport->answers = c.answers;
        transport->unexpected = c.unexpected;
        transport->failWrites = c.failWrites;
        EXPECT_EQ(c.result, loader.WriteLoader(Bytes(100, 0xEE), 0x20000000));
        EXPECT_EQ(c.writes, writes.size());
    }
}

// A boot ROM that starts the loader says only its security configuration; a status after it is a refusal.
TEST_F(SDPLoaderTest, AJumpAnsweredWithAStatusWasRefused) {
    // The first jump gets only the four fixed bytes and succeeds; the second gets a full
    // eight-byte answer, and a status word is taken as a refusal.
    transport->answers = {{0x56, 0x78, 0x78, 0x56}, _answer(0x33333333)};
    EXPECT_EQ(SDPLoader::SDP_OK, loader.StartLoader(0x20000400));
    EXPECT_EQ(SDPLoader::SDP_NOT_CONFIRMED, loader.StartLoader(0x20000400));
    // Failure() gives the command, the address and the refusing word in hex.
    EXPECT_EQ("JUMP_ADDRESS to 0x20000400: answered 0x33333333, the loader was not started",
              loader.Failure());
}

TEST(SDPLoaderSetup, TakesOneTransportOnly) {
    SDPLoader loader;
    EXPECT_EQ(SDPLoader::SDP_NO_TRANSPORT, loader.Init());
    // A null transport is refused without taking the single slot, since the next call still
    // succeeds.
    EXPECT_FALSE(loader.SetLoader(nullptr));
    std::vector<Bytes> writes;
    EXPECT_TRUE(loader.SetLoader(std::make_unique<ScriptedTransport>(writes)));
    EXPECT_FALSE(loader.SetLoader(std::make_unique<ScriptedTransport>(writes)));
    EXPECT_EQ(SDPLoader::SDP_OK, loader.Init());
}

TEST(HID_SDPLoaderAnswer, TakesTheWordAfterBothReportsOnlyFromAWholeAnswer) {
    HID_SDPLoader hid(0x1FC9, 0x0130);
    // Report ids 3 and 4, each followed by four bytes; the word is taken from the bytes after
    // report 4 and is expected to equal WRITE_COMPLETE.
    Bytes answer{3, 0x56, 0x78, 0x78, 0x56, 4, 0x88, 0x88, 0x88, 0x88};
    answer.resize(HID_SDPLoader::ANSWER_BYTES, 0);
    uint32_t word = 0;
    EXPECT_TRUE(hid.GetDataFromBuffer(answer, word));
    EXPECT_EQ(SDPLoader::WRITE_COMPLETE, word);
    // One byte short of ANSWER_BYTES is enough to refuse the whole answer.
    answer.pop_back();
    EXPECT_FALSE(hid.GetDataFromBuffer(answer, word));
}

} // namespace
