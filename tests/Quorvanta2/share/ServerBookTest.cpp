// The broker's book of clients: whose request goes next, and how much one client can make it hold.

#include "aServerBook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An echo request in wire form: address 2, length 2, command 23, then the tag that Turns reads
// back as data[1].
std::vector<uint8_t> _echo(uint8_t tag) {
    return {2, 2, 23, tag};
}

struct Book : ::testing::Test {
    ~Book() override { aServerBook_Destroy(&book); }

    // Who the requests in turn belong to, with their tags.
    std::vector<std::string> Turns() {
        std::vector<std::string> turns;
        aServerRequest request;
        // Drains the book in turn order until aServerBook_Next reports nothing. Each entry is the
        // client name plus the tag of its first packet.
        while (aServerBook_Next(book, &request)) {
            turns.push_back(request.client + std::to_string(request.packets.at(0).data[1]));
        }
        return turns;
    }

    aServerBook* book = aServerBook_Create();
};

} // namespace

TEST_F(Book, ClientsTakeTurnsEachInTheOrderItsRequestsCame) {
    for (uint8_t tag = 1; tag <= 3; tag++) {
        ASSERT_EQ(aServerBook_Take(book, "a", _echo(tag).data(), 4), aErrNone);
    }
    ASSERT_EQ(aServerBook_Take(book, "b", _echo(1).data(), 4), aErrNone);
    // Client b's request goes right after a's first, so each client gets one turn per round while
    // its own requests keep their order.
    EXPECT_EQ(Turns(), (std::vector<std::string>{"a1", "b1", "a2", "a3"}));
}

TEST_F(Book, AClientThatFloodsLosesWhatPassesItsBoundAndNobodyElseDoes) {
    // Fills the flooding client to exactly aSERVER_WAITING_PER_CLIENT, so the next take is over
    // the bound.
    for (size_t i = 0; i < aSERVER_WAITING_PER_CLIENT; i++) {
        ASSERT_EQ(aServerBook_Take(book, "flood", _echo(1).data(), 4), aErrNone);
    }
    EXPECT_EQ(aServerBook_Take(book, "flood", _echo(1).data(), 4), aErrOverrun);
    EXPECT_EQ(aServerBook_Take(book, "calm", _echo(2).data(), 4), aErrNone);
    // Right after flood's first turn, as in the round order above.
    EXPECT_EQ(Turns().at(1), "calm2") << "the calm client's request is second in turn";

    // Flush empties every queue; forgetting a client the book never saw is also called here.
    aServerBook_Flush(book);
    EXPECT_TRUE(Turns().empty());
    aServerBook_Forget(book, "nobody");
}
