/*
 * Exercises the packet FIFO through its id-based C interface: creating and destroying ids, putting
 * packets, plain, filtered and any-packet waits, draining, interrupting and waiting for emptiness.
 * Each fixture test gets a fresh FIFO whose id must be nonzero, and `TearDown` destroys it unless
 * the test already did. Each packet carries a one-byte tag as its only data, so order and identity
 * are checked by comparing tags. Tests that start producer or waiter threads bound every wait with
 * a time-out of seconds, so a FIFO that never wakes a waiter shows up as a slow failure, not a
 * hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "packetfifo.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds a packet for address 2 whose single data byte is the tag. The `aPacketPtr` owns it, and
// the FIFO is expected to keep its own copy.
aPacketPtr _make_packet(uint8_t tag) {
    uint8_t data[] = {tag};
    return aPacketPtr(aPacket_CreateWithData(2, 1, data));
}

uint8_t _tag_of(const aPacketPtr& packet) {
    // A null packet gives 0, so a missing packet and a packet tagged 0 look the same here.
    return packet ? packet->data[0] : 0;
}

class PacketFifoTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(id, 0u); }
    void TearDown() override {
        // Destroy sets the id to 0, so a test that already destroyed its FIFO is not destroyed
        // again.
        if (id != 0)
            aPacketFifo_Destroy(&id);
    }
    // A failed `ASSERT_EQ` in this void helper returns from `put` only, not from the test. It
    // still records the failure, including when called from a producer thread.
    void put(uint8_t tag) { ASSERT_EQ(aPacketFifo_Put(id, _make_packet(tag).get()), aErrNone); }

    aPacketFifoId id = aPacketFifo_Create();
};

bool _match_tag(const aPacket* packet, void* context) {
    // `context` must point to a `uint8_t` holding the wanted tag.
    return packet->data[0] == *static_cast<uint8_t*>(context);
}

bool _even_tag(const aPacket* packet, void*) {
    return packet->data[0] % 2 == 0;
}

} // namespace

TEST(PacketFifoIds, AreHandedOutInOrderAndNeverZero) {
    aPacketFifoId first = aPacketFifo_Create();
    aPacketFifoId second = aPacketFifo_Create();
    EXPECT_NE(first, 0u);
    // Ids are expected to count up by one from a nonzero value, and Destroy to zero the caller's
    // variable.
    EXPECT_EQ(second, first + 1);
    aPacketFifo_Destroy(&first);
    aPacketFifo_Destroy(&second);
    EXPECT_EQ(first, 0u);
}

TEST_F(PacketFifoTest, GetTakesTheOldestCopyAndLeavesTheRest) {
    aPacketPtr mine = _make_packet(1);
    ASSERT_EQ(aPacketFifo_Put(id, mine.get()), aErrNone);
    mine->data[0] = 9;
    put(2);
    aPacketPtr got(aPacketFifo_Get(id));
    EXPECT_EQ(_tag_of(got), 1);
    EXPECT_NE(got.get(), mine.get());
    EXPECT_EQ(aPacketFifo_GetLength(id), 1u);
}

TEST_F(PacketFifoTest, RefusesUnknownIdsAndDamagedPackets) {
    aPacketPtr damaged = _make_packet(1);
    damaged->check = 0x1234;
    EXPECT_EQ(aPacketFifo_Put(id, damaged.get()), aErrParam);
    EXPECT_EQ(aPacketFifo_Put(id, nullptr), aErrParam);
    EXPECT_EQ(aPacketFifo_GetLength(id), 0u);
    // With the check word set back, the refusal below can come from the unknown id alone.
    damaged->check = 0xBEEF;
    // `id + 1000` is taken to name no live FIFO. The same offset is used for unknown ids
    // throughout.
    EXPECT_EQ(aPacketFifo_Put(id + 1000, damaged.get()), aErrParam);
    EXPECT_EQ(aPacketFifo_Get(id + 1000), nullptr);
    EXPECT_EQ(aPacketFifo_Destroy(nullptr), aErrParam);
}

TEST_F(PacketFifoTest, AwaitReturnsAtOnceWhenEmptyAndWakesForAPut) {
    EXPECT_EQ(aPacketFifo_Await(id, 0), nullptr);
    std::thread producer([this] {
        // The delay lets the main thread block in Await first, so the wake-up on Put is what gets
        // tested.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        put(7);
    });
    aPacketPtr got(aPacketFifo_Await(id, 5000));
    producer.join();
    EXPECT_EQ(_tag_of(got), 7);
}

TEST_F(PacketFifoTest, AwaitAnyWakesForAPutAndLeavesThePacketInPlace) {
    EXPECT_FALSE(aPacketFifo_AwaitAny(id, 0));
    std::thread producer([this] { put(7); });
    EXPECT_TRUE(aPacketFifo_AwaitAny(id, 5000));
    producer.join();
    // `AwaitAny` reports a packet without removing it, so it still answers true and `Get` still
    // finds tag 7.
    EXPECT_TRUE(aPacketFifo_AwaitAny(id, 0));
    EXPECT_EQ(_tag_of(aPacketPtr(aPacketFifo_Get(id))), 7);
    EXPECT_FALSE(aPacketFifo_AwaitAny(id + 1000, 0));
}

// A full FIFO refuses what comes on top and keeps what it holds, in order, until a reader makes room.
TEST_F(PacketFifoTest, FullFifoRefusesFurtherPacketsAndKeepsTheOldest) {
    // Fills the FIFO to the 1000 packets the test expects as its capacity. Tags wrap modulo 256,
    // which is why later checks compare against `uint8_t(i)`.
    for (int i = 0; i < 1000; i++)
        put(static_cast<uint8_t>(i));
    for (uint8_t extra : {200, 201})
        EXPECT_EQ(aPacketFifo_Put(id, _make_packet(extra).get()), aErrOverrun);
    EXPECT_EQ(aPacketFifo_GetLength(id), 1000u);
    EXPECT_EQ(_tag_of(aPacketPtr(aPacketFifo_Get(id))), 0);
    // One Get frees exactly one slot, so 202 fits and 203 is refused again.
    put(202);
    EXPECT_EQ(aPacketFifo_Put(id, _make_packet(203).get()), aErrOverrun);
    for (int i = 1; i < 1000; i++)
        ASSERT_EQ(_tag_of(aPacketPtr(aPacketFifo_Get(id))), static_cast<uint8_t>(i));
    // 202 comes out after the 999 original packets left, which keeps put order across the full
    // state.
    EXPECT_EQ(_tag_of(aPacketPtr(aPacketFifo_Get(id))), 202);
    EXPECT_EQ(aPacketFifo_GetLength(id), 0u);
}

TEST_F(PacketFifoTest, FilteredAwaitOffersEachPacketOnce) {
    struct Counting {
        std::map<uint8_t, int> offers;
        uint8_t wanted;
    } counting{{}, 3};
    auto filter = [](const aPacket* packet, void* context) {
        auto* c = static_cast<Counting*>(context);
        c->offers[packet->data[0]]++;
        // Counts every offer per tag, so the test can tell whether a packet was offered again on a
        // later wake-up.
        return packet->data[0] == c->wanted;
    };
    put(1);
    std::thread producer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        put(2);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        put(3);
    });
    // Tag 1 is offered at once, then 2 and 3 as each arrives, each exactly once. Only the match is
    // taken, so tags 1 and 2 remain and the length is 2.
    aPacketPtr got(aPacketFifo_AwaitFirst(id, filter, &counting, 5000));
    producer.join();
    EXPECT_EQ(_tag_of(got), 3);
    EXPECT_EQ(counting.offers, (std::map<uint8_t, int>{{1, 1}, {2, 1}, {3, 1}}));
    EXPECT_EQ(aPacketFifo_GetLength(id), 2u);
}

TEST_F(PacketFifoTest, FilteredGetTakesTheOldestMatchOnly) {
    put(1);
    put(4);
    put(6);
    uint8_t wanted = 6;
    // From 1, 4, 6, the first even packet is 4, which leaves 1 and 6. Then 6 is taken, and a
    // second search finds nothing. The 20 ms AwaitFirst times out with null, and only tag 1 is
    // left.
    EXPECT_EQ(_tag_of(aPacketPtr(aPacketFifo_GetFirst(id, _even_tag, nullptr))), 4);
    EXPECT_EQ(_tag_of(aPacketPtr(aPacketFifo_GetFirst(id, _match_tag, &wanted))), 6);
    EXPECT_EQ(aPacketFifo_GetFirst(id, _match_tag, &wanted), nullptr);
    EXPECT_EQ(aPacketFifo_AwaitFirst(id, _match_tag, &wanted, 20), nullptr);
    EXPECT_EQ(aPacketFifo_GetLength(id), 1u);
}

TEST_F(PacketFifoTest, DrainRemovesMatchesAndKeepsTheOrderOfTheRest) {
    for (uint8_t tag : {1, 2, 3, 4, 5})
        put(tag);
    // DrainPackets returns how many it removed: tags 2 and 4 here.
    EXPECT_EQ(aPacketFifo_DrainPackets(id, _even_tag, nullptr), 2u);
    for (uint8_t tag : {1, 3, 5})
        EXPECT_EQ(_tag_of(aPacketPtr(aPacketFifo_Get(id))), tag);
    EXPECT_EQ(aPacketFifo_DrainPackets(id + 1000, _even_tag, nullptr), 0u);
}

// A destroyed FIFO must release its waiters at once rather than at their time-outs.
TEST_F(PacketFifoTest, DestroyWakesWaitersAndForgetsTheId) {
    // `id` is zeroed by Destroy, so the waiters and later checks use this saved copy.
    const aPacketFifoId kept = id;
    uint8_t wanted = 9;
    Clock::duration plainWait{}, filteredWait{};
    // Both results start as a nonnull pointer value that is never dereferenced, so only a null
    // written by the waiter passes the checks below.
    aPacket* plain = reinterpret_cast<aPacket*>(1);
    aPacket* filtered = reinterpret_cast<aPacket*>(1);
    std::thread waiter([&] {
        auto start = Clock::now();
        plain = aPacketFifo_Await(kept, 10000);
        plainWait = Clock::now() - start;
    });
    std::thread filteredWaiter([&] {
        auto start = Clock::now();
        filtered = aPacketFifo_AwaitFirst(kept, _match_tag, &wanted, 10000);
        filteredWait = Clock::now() - start;
    });
    // Gives both waiters time to block before Destroy.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(aPacketFifo_Destroy(&id), aErrNone);
    waiter.join();
    filteredWaiter.join();
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(plain, nullptr);
    EXPECT_EQ(filtered, nullptr);
    // Five seconds is well under the ten-second time-outs, so passing shows Destroy woke the
    // waiters.
    EXPECT_LT(plainWait, std::chrono::seconds(5));
    EXPECT_LT(filteredWait, std::chrono::seconds(5));
    aPacketFifoId gone = kept;
    // A destroyed id answers `aErrNotFound` to Destroy but `aErrParam` to Put.
    EXPECT_EQ(aPacketFifo_Destroy(&gone), aErrNotFound);
    EXPECT_EQ(aPacketFifo_Put(kept, _make_packet(1).get()), aErrParam);
}

// An interruption ends the waits in progress, plain, filtered and for any packet, long before their time,
// and leaves the FIFO as it was for everyone after.
TEST_F(PacketFifoTest, InterruptEndsTheWaitsInProgressOnly) {
    uint8_t wanted = 9;
    std::atomic<int> ended = 0;
    aPacketPtr plain, filtered;
    bool any = true;
    const auto start = Clock::now();
    std::thread waiter([&] {
        plain.reset(aPacketFifo_Await(id, 10000));
        ended++;
    });
    std::thread filteredWaiter([&] {
        filtered.reset(aPacketFifo_AwaitFirst(id, _match_tag, &wanted, 10000));
        ended++;
    });
    std::thread anyWaiter([&] {
        any = aPacketFifo_AwaitAny(id, 10000);
        ended++;
    });
    // A waiter that has not begun yet is not interrupted, so interrupt until all have ended.
    while (ended < 3) {
        ASSERT_EQ(aPacketFifo_Interrupt(id), aErrNone);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waiter.join();
    filteredWaiter.join();
    anyWaiter.join();
    EXPECT_FALSE(plain);
    EXPECT_FALSE(filtered);
    EXPECT_FALSE(any);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

    std::thread producer([this] { put(9); });
    // After the interruptions, a filtered wait still works and gets the matching packet.
    EXPECT_EQ(_tag_of(aPacketPtr(aPacketFifo_AwaitFirst(id, _match_tag, &wanted, 5000))), 9);
    producer.join();
    // Interrupt reports an unknown id as `aErrNotFound`, unlike Put, which reports `aErrParam`.
    EXPECT_EQ(aPacketFifo_Interrupt(id + 1000), aErrNotFound);
}

TEST_F(PacketFifoTest, AwaitEmptyEndsWithTheTakeThatEmptiesIt) {
    EXPECT_TRUE(aPacketFifo_AwaitEmpty(id, 0));
    put(1);
    put(2);
    // With two packets held and nobody taking them, the wait times out with false.
    EXPECT_FALSE(aPacketFifo_AwaitEmpty(id, 10)) << "nobody takes";
    std::thread consumer([this] {
        // Keeps awaiting until two packets were taken; a null result from a time-out is not
        // counted.
        for (int taken = 0; taken < 2;)
            taken += aPacketPtr(aPacketFifo_Await(id, 5000)) ? 1 : 0;
    });
    // Ends true once the consumer's second take empties the FIFO.
    EXPECT_TRUE(aPacketFifo_AwaitEmpty(id, 10000));
    consumer.join();
    EXPECT_FALSE(aPacketFifo_AwaitEmpty(id + 1000, 0));
}
