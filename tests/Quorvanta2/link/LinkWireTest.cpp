#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackPeer.h"
#include "MemoryStream.h"
#include "ResourceGuard.h"
#include "ScaledPauses.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aLogger.h"
#include "aPacketDebug.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t LOOPBACK = 0x0100007F; // 127.0.0.1 in network byte order

std::string _probes(int count) {
    std::string bytes;
    for (int i = 0; i < count; i++)
        bytes += std::string("\xAD\x00", 2);
    return bytes;
}

bool _any_packet(const aPacket*, void*) {
    return true;
}

bool _eventually(const std::function<bool()>& condition) {
    for (auto deadline = Clock::now() + 3s; Clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
        if (condition())
            return true;
    }
    return condition();
}

aPacketPtr _packet_of(uint8_t address, const std::string& data) {
    return aPacketPtr(
        aPacket_CreateWithData(address, uint8_t(data.size()), reinterpret_cast<const uint8_t*>(data.data())));
}

// Packets numbered 0 to count - 1, each of 28 bytes of its number, and the wire bytes they make in order.
struct NumberedPackets {
    explicit NumberedPackets(int count) {
        for (int i = 0; i < count; i++) {
            owned.push_back(_packet_of(2, std::string(28, char(i))));
            packets.push_back(owned.back().get());
            wire += std::string("\x02\x1C", 2) + std::string(28, char(i));
        }
    }
    std::vector<aPacketPtr> owned;
    std::vector<const aPacket*> packets;
    std::string wire;
};

class LinkWireTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (id != 0)
            aLink_Destroy(&id);
        guard.Verify();
    }
    bool status(int32_t wanted) { return aLink_AwaitStatus(id, wanted, 3000) == wanted; }
    // A link to the peer, which takes its connection and reads the force-route packet the start sends.
    void ConnectTo(LoopbackPeer& device) {
        id = aLink_CreateTCPIP(LOOPBACK, device.port);
        ASSERT_NE(id, 0u);
        device.accept();
        ASSERT_EQ(device.receive(3), "\xAF\x01\x01");
    }

    ResourceGuard guard;
    MemoryStream wire; // outlives the links made over it
    uint32_t id = 0;
};

} // namespace

// The device's bytes are the only way the link can find packet boundaries again: two answers to address
// probes in a row, A, 0, A, 0, put it back in step.
TEST_F(LinkWireTest, RefusedBytesLeadToProbesAndTwoAnswersResynchronise) {
    LoopbackPeer device;
    ASSERT_NO_FATAL_FAILURE(ConnectTo(device));

    const std::string refused[] = {std::string("\x05"), std::string("\x00", 1), std::string("\x04\x1D")};
    for (const std::string& garbage : refused) {
        SCOPED_TRACE(testing::PrintToString(garbage));
        ASSERT_TRUE(device.send(garbage));
        EXPECT_EQ(device.receive(12), _probes(6));
        ASSERT_TRUE(status(aLINK_SYNCHRONISING));

        auto start = Clock::now();
        EXPECT_EQ(aLink_AwaitFirst(id, _any_packet, nullptr, 10000), nullptr);
        EXPECT_LT(Clock::now() - start, 1s);

        ASSERT_TRUE(device.send(std::string("\x04\x00\x06\x00", 4)));
        std::this_thread::sleep_for(150ms);
        EXPECT_EQ(aLink_GetStatus(id), aLINK_SYNCHRONISING);
        ASSERT_TRUE(device.send(std::string("\x04\x00\x04\x00", 4)));
        ASSERT_TRUE(status(aLINK_RUNNING));
    }
    EXPECT_EQ(aLink_GetPacket(id), nullptr);

    ASSERT_TRUE(device.send(std::string("\x04\x02\x00\x01", 4)));
    EXPECT_NE(device.receiveThrough(std::string("\x04\x02\x00\x03", 4)), "");
    ASSERT_TRUE(device.send(std::string("\x04\x01\x17", 3)));
    aPacketPtr delivered(aLink_AwaitPacket(id, 3000));
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->address, 4);
    EXPECT_EQ(delivered->length, 1);
    EXPECT_EQ(delivered->data[0], 0x17);

    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_NE(device.receiveThrough("\xAF\x01" + std::string(1, '\0')), "");
}

TEST_F(LinkWireTest, PooledWriterSendsWhatIsQueuedInBatchesOfUpTo4096Bytes) {
    wire.HoldWrites();
    id = aLink_Create(wire.Make());
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(wire.WaitHeld()); // the force-route packet of the start
    ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
    const NumberedPackets numbered(300);
    for (const aPacket* packet : numbered.packets)
        ASSERT_EQ(aLink_PutPacket(id, packet), aErrNone);
    wire.Release();
    EXPECT_EQ(wire.WaitWrites(4), (std::vector<size_t>{3, 4080, 4080, 840}));
    EXPECT_EQ(wire.Sent().substr(3), numbered.wire);
}

// Waits until the writer thread has sent what it took: it holds the write lock while it sends.
void _awaitIdleWriter(const aLinkEntryRef& entry, MemoryStream& wire, size_t writes) {
    wire.WaitWrites(writes);
    std::lock_guard<std::mutex> idle(entry->link->writeLock);
}

// A caller sends on its own thread while the writer is idle: on a pooled link its packets leave in
// batches of at most 4096 bytes, on a plain one one write each.
TEST_F(LinkWireTest, CallersSendOnTheirOwnThreadInBatchesWhenPooled) {
    id = aLink_Create(wire.Make());
    ASSERT_NE(id, 0u);
    aLinkEntryRef entry = sRefEntry(id);
    _awaitIdleWriter(entry, wire, 1); // the force-route packet of the start
    const NumberedPackets numbered(300);
    const std::vector<const aPacket*>& packets = numbered.packets;
    ASSERT_EQ(aLink_PutPackets(id, packets.data(), 2), aErrNone);
    EXPECT_EQ(wire.WaitWrites(0), (std::vector<size_t>{3, 30, 30})) << "written before the call returned";
    ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
    ASSERT_EQ(aLink_PutPackets(id, packets.data() + 2, packets.size() - 2), aErrNone);
    EXPECT_EQ(wire.WaitWrites(0), (std::vector<size_t>{3, 30, 30, 4080, 4080, 780}));
    EXPECT_EQ(wire.Sent().substr(3), numbered.wire);
    const aPacket* damaged[] = {packets[0], nullptr};
    EXPECT_EQ(aLink_PutPackets(id, damaged, 2), aErrParam);
}

uint32_t _dropped_out(uint32_t id) {
    uint32_t outgoing = 0;
    EXPECT_EQ(aLink_GetDroppedPackets(id, nullptr, &outgoing), aErrNone);
    return outgoing;
}

// A write that fails on the caller's thread is an error, and every packet it did not send is counted; none
// goes out after the gap: a plain link stops at its first failed write, a pooled one fails them in one.
TEST_F(LinkWireTest, CallersWriteThatFailsIsAConnectionErrorAndCountsItsPackets) {
    const NumberedPackets numbered(3);
    for (bool pooled : {false, true}) {
        SCOPED_TRACE(pooled ? "pooled" : "plain");
        wire.Release();
        const size_t before = wire.WaitWrites(0).size();
        id = aLink_Create(wire.Make());
        ASSERT_NE(id, 0u);
        ASSERT_EQ(aLink_EnablePooledPackets(id, pooled), aErrNone);
        aLinkEntryRef entry = sRefEntry(id);
        _awaitIdleWriter(entry, wire, before + 1); // the force-route packet of the start
        wire.Release(aErrIO);
        EXPECT_EQ(aLink_PutPackets(id, numbered.packets.data(), 3), aErrConnection);
        EXPECT_EQ(_dropped_out(id), 3u);
        const std::vector<size_t> writes = wire.WaitWrites(0);
        EXPECT_EQ(std::vector<size_t>(writes.begin() + long(before) + 1, writes.end()),
                  std::vector<size_t>{pooled ? 90u : 30u});
        uint32_t incoming = 1;
        EXPECT_EQ(aLink_GetDroppedPackets(id, &incoming, nullptr), aErrNone);
        EXPECT_EQ(incoming, 0u);
        entry.reset();
        aLink_Destroy(&id);
    }
}

// A device that closes its connection and takes no new one leaves the link with a failed connection: what
// A device that closes its connection and takes no new one: what a caller sends while the stream may still
// make its connection again is queued for it; once a reset found no way to the device, what a caller
// sends is refused and counted, not queued for a writer that cannot send it.
TEST_F(LinkWireTest, SendingOnALinkLeftWithoutAStreamIsAConnectionError) {
    qvtest::ScaledPauses pauses{qvtest::PAUSES_SHORTEST};
    LoopbackPeer device;
    ASSERT_NO_FATAL_FAILURE(ConnectTo(device));
    close(device.listening);
    device.listening = -1;
    device.closePeer();
    ASSERT_TRUE(status(aLINK_READ_ERROR));
    const NumberedPackets numbered(2);
    EXPECT_EQ(aLink_PutPacket(id, numbered.packets[0]), aErrNone);
    EXPECT_EQ(aLink_Reset(id), aErrResource);
    ASSERT_TRUE(status(aLINK_NO_STREAM));
    EXPECT_EQ(aLink_PutPackets(id, numbered.packets.data(), 2), aErrConnection);
    EXPECT_EQ(aLink_PutPacket(id, numbered.packets[0]), aErrConnection);
    uint32_t incoming = 0;
    uint32_t outgoing = 0;
    ASSERT_EQ(aLink_GetDroppedPackets(id, &incoming, &outgoing), aErrNone);
    EXPECT_GE(outgoing, 3u) << "the refused three, and what the reset found queued";
    EXPECT_EQ(aLink_GetDroppedPackets(0xFFFF, nullptr, nullptr), aErrParam);
}

// Behind a writer that cannot send, the outbound queue holds 1000 packets; what comes on top is refused and
// counted, a batch that does not fit whole loses its tail, and the 1000 go out in order once the writer
// can send again.
TEST_F(LinkWireTest, FullOutboundQueueRefusesAndCountsWhatComesOnTop) {
    wire.HoldWrites();
    id = aLink_Create(wire.Make());
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(wire.WaitHeld()); // the force-route packet of the start, taken off the queue
    const NumberedPackets numbered(1003);
    for (size_t i = 0; i < 998; i++)
        ASSERT_EQ(aLink_PutPacket(id, numbered.packets[i]), aErrNone);
    EXPECT_EQ(aLink_PutPackets(id, numbered.packets.data() + 998, 4), aErrOverrun);
    EXPECT_EQ(aLink_PutPacket(id, numbered.packets[1002]), aErrOverrun);
    EXPECT_EQ(_dropped_out(id), 3u);
    wire.Release();
    wire.WaitWrites(1001);
    EXPECT_EQ(wire.Sent().substr(3), NumberedPackets(1000).wire);
}

// A reader that falls behind loses the packets that come once the inbound queue is full, not those it
// holds; the link counts them and runs on.
TEST_F(LinkWireTest, FullInboundQueueKeepsTheOldestAndCountsTheRest) {
    id = aLink_Create(wire.Make());
    ASSERT_NE(id, 0u);
    // The reader handles packets in the order they came: once it has seen the marker, it has queued or
    // refused every packet before it.
    std::promise<void> marker;
    uint32_t hook = 0;
    ASSERT_EQ(aLink_AddPacketHook(
                  id,
                  [](const aPacket* packet, void* context) {
                      if (packet->address != 6)
                          return false;
                      static_cast<std::promise<void>*>(context)->set_value();
                      return true;
                  },
                  &marker, &hook),
              aErrNone);
    std::string bytes;
    for (int i = 0; i < 1005; i++)
        bytes += std::string("\x04\x03\x01", 3) + char(i >> 8) + char(i & 0xFF);
    wire.Feed(bytes + "\x06\x01\x55");
    ASSERT_EQ(marker.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_EQ(aLink_RemovePacketHook(id, hook), aErrNone);
    uint32_t incoming = 0;
    uint32_t outgoing = 1;
    ASSERT_EQ(aLink_GetDroppedPackets(id, &incoming, &outgoing), aErrNone);
    EXPECT_EQ(incoming, 5u);
    EXPECT_EQ(outgoing, 0u);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_RUNNING);
    for (int i = 0; i < 1000; i++) {
        aPacketPtr packet(aLink_GetPacket(id));
        ASSERT_TRUE(packet);
        ASSERT_EQ((packet->data[1] << 8) | packet->data[2], i);
    }
    EXPECT_EQ(aLink_GetPacket(id), nullptr);
}

// A reset replaces the stream; a caller still writing to the old one must be done before it goes.
TEST_F(LinkWireTest, ResetWaitsForACallersWriteBeforeTheStreamGoes) {
    id = aLink_Create(wire.Make());
    ASSERT_NE(id, 0u);
    aLinkEntryRef entry = sRefEntry(id);
    _awaitIdleWriter(entry, wire, 1);
    wire.HoldNextWrite();
    const uint32_t linkId = id;
    std::thread caller([linkId] { aLink_PutPacket(linkId, _packet_of(2, "x").get()); });
    ASSERT_TRUE(wire.WaitHeld());
    std::thread resetter([linkId] { aLink_Reset(linkId); });
    EXPECT_TRUE(_eventually([&entry] { return entry->link->running == 0; }));
    EXPECT_EQ(wire.Deleted(), 0);
    wire.Release();
    caller.join();
    resetter.join();
    EXPECT_EQ(wire.Deleted(), 1);
    EXPECT_EQ(wire.DeletedWhileHeld(), 0);
}

TEST_F(LinkWireTest, StoppingDoesNotKeepWritingToAPeerThatRefuses) {
    wire.HoldWrites();
    id = aLink_Create(wire.Make());
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(wire.WaitHeld());
    for (int i = 0; i < 500; i++)
        ASSERT_EQ(aLink_PutPacket(id, _packet_of(2, "x").get()), aErrNone);
    // The reference keeps the record valid also once the destroy is through.
    aLinkEntryRef stopping = sRefEntry(id);
    std::thread stopper([this] { aLink_Destroy(&id); });
    EXPECT_TRUE(_eventually([&stopping] { return stopping->link->running == 0; }));
    wire.Release(aErrIO);
    stopper.join();
    EXPECT_LT(wire.WaitWrites(0).size(), 10u);
}

// A transport that never has input and whose wait for it ends only through the wake event: stopping the
// link must set that event, or the reader would hold the stop up for the whole wait.
TEST_F(LinkWireTest, StopEndsTheReadersWaitForInputAtOnce) {
    static std::atomic<int> waits, wakes;
    waits = 0;
    wakes = 0;
    aStream* stream = wire.Make();
    aStream_SetAwaitProc(stream, [](uint32_t, const aEvent* wake, void*) {
        waits++;
        if (aEvent_Await(wake, 20000) == aErrNone)
            wakes++;
        return aErr(aErrNotReady);
    });
    id = aLink_Create(stream);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(_eventually([] { return waits > 0; }));
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_EQ(wakes, 1);
}

TEST_F(LinkWireTest, UnknownLinksAreRefused) {
    uint32_t unknown = 0xFFFF;
    EXPECT_EQ(aLink_GetStatus(unknown), aLINK_NO_STREAM);
    EXPECT_EQ(aLink_AwaitStatus(unknown, aLINK_RUNNING, 10000), aLINK_NO_STREAM);
    EXPECT_EQ(aLink_PutPacket(unknown, _packet_of(2, "x").get()), aErrParam);
    EXPECT_EQ(aLink_AwaitPacket(unknown, 10), nullptr);
    EXPECT_EQ(aLink_DrainPackets(unknown, _any_packet, nullptr), 0u);
    EXPECT_EQ(aLink_EnablePooledPackets(unknown, true), aErrParam);
    EXPECT_EQ(aLink_ForceRoute(unknown, 1), aErrNotFound);
    EXPECT_EQ(aLink_Start(unknown), aErrParam);
    EXPECT_EQ(aLink_Init(unknown, nullptr), 0u);
    EXPECT_EQ(aLink_Stop(nullptr), aErrParam);
    EXPECT_EQ(aLink_Destroy(&unknown), aErrParam);
    EXPECT_EQ(unknown, 0u);
    EXPECT_EQ(aLink_Create(nullptr), 0u);
}

namespace {

struct LogRecord {
    uint8_t type;
    std::string bytes;
    bool operator==(const LogRecord&) const = default;
    friend void PrintTo(const LogRecord& record, std::ostream* out) {
        *out << int(record.type) << ":" << testing::PrintToString(record.bytes);
    }
};

std::vector<LogRecord> _read_log(uint32_t id) {
    std::vector<LogRecord> records;
    uint8_t buffer[64];
    uint8_t type;
    for (size_t length = sizeof(buffer); aLink_PacketDebug_Read(id, &type, &length, buffer) == aErrNone;
         length = sizeof(buffer))
        records.push_back({type, std::string(reinterpret_cast<char*>(buffer), length)});
    return records;
}

} // namespace

TEST_F(LinkWireTest, PacketLogRecordsTheTrafficWhileEnabled) {
    id = aLink_Create(wire.Make());
    ASSERT_NE(id, 0u);
    uint8_t type;
    size_t length = 8;
    uint8_t buffer[8];
    EXPECT_EQ(aLink_PacketDebug_Read(id, &type, &length, buffer), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_Disable(id), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, 0x4000001), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, -5), aErrNone);
    ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    EXPECT_EQ(sRefEntry(id)->link->packetLog.load()->size, 65536u);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, 1024), aErrBusy);

    ASSERT_EQ(aLink_PacketDebug_Write(id, aPACKETLOG_TEXT, 6, reinterpret_cast<const uint8_t*>("START")),
              aErrNone);
    wire.Feed(std::string("\x04\x01\x17\x04\x02\x00\x00", 7));
    ASSERT_EQ(aLink_PutPacket(id, _packet_of(4, "\x23").get()), aErrNone);
    EXPECT_TRUE(aPacketPtr(aLink_AwaitPacket(id, 3000)));
    std::vector<LogRecord> records;
    _eventually([&] {
        // The start's force route may or may not be written after the log was switched on.
        for (LogRecord& record : _read_log(id)) {
            if (record.bytes[0] != char(aLINK_FORCE_ROUTE_ADDRESS))
                records.push_back(record);
        }
        return records.size() >= 5;
    });
    std::vector<LogRecord> expected = {{3, std::string("START\0", 6)},
                                       {2, std::string("\x04\x01\x17", 3)},
                                       {2, std::string("\x04\x02\x00\x00", 4)},
                                       {1, std::string("\x04\x01\x23", 3)},
                                       {1, std::string("\x04\x02\x00\x02", 4)}};
    std::sort(records.begin(), records.end(), [](auto& a, auto& b) { return a.bytes < b.bytes; });
    std::sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.bytes < b.bytes; });
    EXPECT_EQ(records, expected);

    ASSERT_EQ(aLink_PacketDebug_Disable(id), aErrNone);
    wire.Feed(std::string("\x04\x01\x18", 3));
    EXPECT_TRUE(aPacketPtr(aLink_AwaitPacket(id, 3000)));
    EXPECT_TRUE(_read_log(id).empty());
}

// The logger's thread takes the link's records out as they come and writes one line each.
TEST_F(LinkWireTest, LoggerWritesTheLinksRecordsToItsFile) {
    static std::mutex mutex;
    static std::condition_variable written;
    id = aLink_Create(wire.Make());
    ASSERT_NE(id, 0u);
    ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    const auto path = std::filesystem::temp_directory_path() / ("qv_packets_" + std::to_string(getpid()));
    aLogger* logger = aLogger_Create(
        id,
        [](aFile* file, uint32_t linkId) {
            uint8_t bytes[64];
            uint8_t type;
            size_t length = sizeof(bytes);
            if (aLink_PacketDebug_Read(linkId, &type, &length, bytes) != aErrNone)
                return false;
            aFile_Printf(file, "%zu %s", length, type == aPACKETLOG_SENT ? ">" : "<");
            for (size_t i = 0; i < length; i++)
                aFile_Printf(file, " 0x%X", bytes[i]);
            aFile_Printf(file, "\n");
            { std::lock_guard<std::mutex> lock(mutex); }
            written.notify_all();
            return true;
        },
        path.c_str());
    ASSERT_NE(logger, nullptr);
    ASSERT_EQ(aLogger_Enable(logger), aErrNone);
    wire.Feed(std::string("\x06\x02\x2A\x2B", 4));
    ASSERT_EQ(aLink_PutPacket(id, _packet_of(6, "\x01").get()), aErrNone);

    std::string text;
    {
        std::unique_lock<std::mutex> lock(mutex);
        written.wait_for(lock, 10s, [&] {
            std::ifstream file(path);
            text.assign(std::istreambuf_iterator<char>(file), {});
            return text.find("0x2B\n") != std::string::npos && text.find("> 0x6") != std::string::npos;
        });
    }
    EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
    EXPECT_NE(text.find("4 < 0x6 0x2 0x2A 0x2B\n"), std::string::npos) << text;
    EXPECT_NE(text.find("3 > 0x6 0x1 0x1\n"), std::string::npos) << text;
    std::filesystem::remove(path);
}

// Users who switch a link's log on at once make one ring between them, so the record each writes straight
// after is in it. A second ring would also be leaked, which the sanitizer pass reports.
TEST_F(LinkWireTest, PacketLogSwitchedOnFromTwoThreadsAtOnceIsOneRing) {
    for (int round = 0; round < 50; round++) {
        id = aLink_Create(wire.Make());
        ASSERT_NE(id, 0u);
        std::atomic<int> ready = 0;
        auto user = [this, &ready](uint8_t tag) {
            ready++;
            while (ready < 2)
                std::this_thread::yield();
            EXPECT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
            EXPECT_EQ(aLink_PacketDebug_Write(id, aPACKETLOG_TEXT, 1, &tag), aErrNone);
        };
        std::thread first(user, uint8_t('1'));
        std::thread second(user, uint8_t('2'));
        first.join();
        second.join();
        std::vector<std::string> texts;
        for (const LogRecord& record : _read_log(id)) {
            if (record.type == aPACKETLOG_TEXT)
                texts.push_back(record.bytes);
        }
        std::sort(texts.begin(), texts.end());
        ASSERT_EQ(texts, (std::vector<std::string>{"1", "2"})) << "round " << round;
        ASSERT_EQ(aLink_Destroy(&id), aErrNone);
    }
}
