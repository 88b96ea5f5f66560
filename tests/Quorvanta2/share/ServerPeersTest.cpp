// Which clients of the sharing server are still connected, told from connection events on descriptors
// that the system hands out again.

#include "aServerPeers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int FD = 7;

struct Peers : ::testing::Test {
    ~Peers() override { aServerPeers_Destroy(&peers); }

    std::vector<std::string> Closed(int descriptor) {
        std::vector<std::string> gone;
        aServerPeers_Closed(peers, descriptor, &gone);
        return gone;
    }

    aServerPeers* peers = aServerPeers_Create();
};

} // namespace

TEST_F(Peers, AClientGoesWithItsConnectionAndWhatItLeftBehindGoesToo) {
    aServerPeers_Opened(peers, FD);
    EXPECT_TRUE(aServerPeers_Present(peers, "a", FD));
    EXPECT_EQ(Closed(FD), std::vector<std::string>{"a"});
    EXPECT_FALSE(aServerPeers_Present(peers, "a", FD)) << "a message still queued when it went";

    // A client whose connection had closed before its first message was looked at.
    aServerPeers_Opened(peers, FD);
    EXPECT_EQ(Closed(FD), std::vector<std::string>{});
    EXPECT_FALSE(aServerPeers_Present(peers, "b", FD));
    EXPECT_FALSE(aServerPeers_Present(peers, "b", FD));
}

TEST_F(Peers, ADescriptorUsedAgainNeverTakesItsNewClientForGone) {
    aServerPeers_Opened(peers, FD);
    EXPECT_TRUE(aServerPeers_Present(peers, "a", FD));
    // The new client's message was read when the old connection's closing and its own opening were
    // still waiting.
    EXPECT_EQ(Closed(FD), std::vector<std::string>{"a"});
    aServerPeers_Opened(peers, FD);
    EXPECT_TRUE(aServerPeers_Present(peers, "b", FD));
    EXPECT_TRUE(aServerPeers_Present(peers, "b", FD));
    EXPECT_EQ(Closed(FD), std::vector<std::string>{"b"});

    // A client first heard from after its own connection closed and the next one opened is taken for
    // the newer one's, and for gone only with that.
    aServerPeers_Opened(peers, FD);
    EXPECT_EQ(Closed(FD), std::vector<std::string>{});
    aServerPeers_Opened(peers, FD);
    EXPECT_TRUE(aServerPeers_Present(peers, "late", FD));
    EXPECT_TRUE(aServerPeers_Present(peers, "d", FD));
    EXPECT_EQ(Closed(FD), (std::vector<std::string>{"d", "late"}));
}

TEST_F(Peers, ClientsGoneByOtherMeansAndUnfollowedDescriptors) {
    aServerPeers_Opened(peers, FD);
    EXPECT_TRUE(aServerPeers_Present(peers, "a", FD));
    aServerPeers_Forget(peers, "a");
    EXPECT_FALSE(aServerPeers_Present(peers, "a", FD)) << "a send to it failed";
    EXPECT_EQ(Closed(FD), std::vector<std::string>{});
    EXPECT_TRUE(aServerPeers_Present(peers, "b", FD + 1)) << "no connection was told on that descriptor";
}

TEST_F(Peers, GoneClientsAreRememberedUpToTheBound) {
    for (size_t i = 0; i <= aSERVER_GONE_REMEMBERED; i++) {
        aServerPeers_Forget(peers, "gone" + std::to_string(i));
    }
    EXPECT_TRUE(aServerPeers_Present(peers, "gone0", FD + 1)) << "the oldest was let go";
    EXPECT_FALSE(aServerPeers_Present(peers, "gone1", FD + 1));
}
