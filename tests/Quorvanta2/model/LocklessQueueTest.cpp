/*
 * Checks the single-producer single-consumer ring. A 500-slot queue holds at most 499 items and
 * keeps them in order through three fills that carry the indices past the end. An empty pop leaves
 * its out value untouched, and move-only items pass through. Two threads on an 8-slot ring deliver
 * 200000 items once each and in order.
 */
#include "LocklessQueue_SPSC.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

using Korvalen::LocklessQueue_SPSC;

TEST(LocklessQueue, HoldsOneItemFewerThanItsSlotsInOrderAcrossTheWrap) {
    auto queue = std::make_unique<LocklessQueue_SPSC<int, 500>>();
    int out = -1;
    EXPECT_FALSE(queue->pop(out)) << "a new queue is empty";
    // Three rounds of 499 pushes and 499 pops each move the read and write positions past the 500
    // slots, so the second and third rounds check the wrap.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 499; ++i) {
            ASSERT_TRUE(queue->push(round * 1000 + i)) << "item " << i;
        }
        EXPECT_FALSE(queue->push(-2)) << "the 500th slot stays free";
        for (int i = 0; i < 499; ++i) {
            ASSERT_TRUE(queue->pop(out));
            ASSERT_EQ(out, round * 1000 + i);
        }
        EXPECT_FALSE(queue->pop(out));
        EXPECT_EQ(out, round * 1000 + 498) << "an empty pop leaves the out alone";
    }
}

TEST(LocklessQueue, MovesItemsThatCannotBeCopied) {
    LocklessQueue_SPSC<std::unique_ptr<int>, 3> queue;
    ASSERT_TRUE(queue.push(std::make_unique<int>(7)));
    std::unique_ptr<int> out;
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(*out, 7);
}

// One producer and one consumer on a small ring, so that both meet the full and the empty queue
// often: every item arrives once, in order.
TEST(LocklessQueue, TwoThreadsPassEveryItemInOrder) {
    constexpr int ITEMS = 200000;
    LocklessQueue_SPSC<int, 8> queue;
    std::thread producer([&] {
        for (int i = 0; i < ITEMS;) {
            if (queue.push(i)) {
                ++i;
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::vector<int> received;
    received.reserve(ITEMS);
    int out = 0;
    while (received.size() < size_t(ITEMS)) {
        if (queue.pop(out)) {
            received.push_back(out);
        } else {
            std::this_thread::yield();
        }
    }
    // The producer is joined before the last pop, so it has finished pushing and any surplus item
    // would already be waiting in the queue.
    producer.join();
    EXPECT_FALSE(queue.pop(out)) << "nothing beyond the items pushed";
    for (int i = 0; i < ITEMS; ++i) {
        ASSERT_EQ(received[size_t(i)], i);
    }
}
