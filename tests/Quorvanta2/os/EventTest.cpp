#include "aEvent.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A connected pair of sockets: what is written to one end makes the other readable.
struct SocketPair {
    SocketPair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends); }
    ~SocketPair() {
        close(ends[0]);
        close(ends[1]);
    }
    int ends[2] = {-1, -1};
};

TEST(Event, WaitsEndWhenItIsSet) {
    aEvent* event = aEvent_Create();
    ASSERT_NE(event, nullptr);
    SocketPair pair;
    EXPECT_EQ(aEvent_Await(event, 0), aErrTimeout);
    EXPECT_EQ(aEvent_PollWith(event, pair.ends[0], POLLIN, 0), 0);
    ASSERT_EQ(write(pair.ends[1], "x", 1), 1);
    EXPECT_EQ(aEvent_PollWith(event, pair.ends[0], POLLIN, 10000) & POLLIN, POLLIN);

    std::thread setter([event] { aEvent_Set(event); });
    EXPECT_EQ(aEvent_Await(event, 10000), aErrNone);
    setter.join();
    // Once set, the event ends every wait, also one for a descriptor that is ready.
    EXPECT_EQ(aEvent_Await(event, 10000), aErrNone);
    EXPECT_EQ(aEvent_PollWith(event, pair.ends[0], POLLIN, 10000), 0);

    EXPECT_EQ(aEvent_Destroy(&event), aErrNone);
    EXPECT_EQ(event, nullptr);
    EXPECT_EQ(aEvent_Destroy(&event), aErrParam);
    EXPECT_EQ(aEvent_Set(nullptr), aErrParam);
}

// Either of two events ends a wait; a cleared one waits for its next set, however often it was set.
TEST(Event, ClearedItWaitsForTheNextSetOfEither) {
    aEvent* first = aEvent_Create();
    aEvent* second = aEvent_Create();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(aEvent_AwaitEither(first, second, 0), aErrTimeout);
    ASSERT_EQ(aEvent_Set(second), aErrNone);
    ASSERT_EQ(aEvent_Set(second), aErrNone);
    EXPECT_EQ(aEvent_AwaitEither(first, second, 10000), aErrNone);
    EXPECT_EQ(aEvent_AwaitEither(nullptr, second, 10000), aErrNone) << "a missing event is never set";

    EXPECT_EQ(aEvent_Clear(second), aErrNone);
    EXPECT_EQ(aEvent_AwaitEither(first, second, 0), aErrTimeout);
    EXPECT_EQ(aEvent_Clear(second), aErrNone) << "clearing a clear event";
    std::thread setter([first] { aEvent_Set(first); });
    EXPECT_EQ(aEvent_AwaitEither(first, second, 10000), aErrNone);
    setter.join();
    EXPECT_EQ(aEvent_AwaitEither(nullptr, nullptr, 1), aErrTimeout);
    EXPECT_EQ(aEvent_Clear(nullptr), aErrParam);
    aEvent_Destroy(&first);
    aEvent_Destroy(&second);
}

// Without an event a wait is a poll of the descriptor alone, or a plain pause.
TEST(Event, WithoutAnEventOnlyTheDescriptorCounts) {
    SocketPair pair;
    EXPECT_EQ(aEvent_Await(nullptr, 1), aErrTimeout);
    ASSERT_EQ(write(pair.ends[1], "x", 1), 1);
    EXPECT_EQ(aEvent_PollWith(nullptr, pair.ends[0], POLLIN, 10000) & POLLIN, POLLIN);
}

} // namespace
