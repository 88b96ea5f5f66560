#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

#include "ResourceGuard.h"
#include "ScaledPauses.h"
#include "SimDevice.h"
#include "SimPty.h"
#include "SimTcpServer.h"
#include "aCause.h"
#include "aEvent.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aPacketDebug.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint8_t ECHO = 23;
constexpr uint32_t LOOPBACK = 0x0100007F; // 127.0.0.1 in network byte order

bool _any_packet(const aPacket*, void*) {
    return true;
}

// Accepts the echo of the packet whose data byte 1 is the wanted tag.
bool _echo_tagged(const aPacket* packet, void* context) {
    return packet->length >= 2 && packet->data[0] == ECHO &&
           packet->data[1] == *static_cast<uint8_t*>(context);
}

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        device.RegisterCommand(ECHO, [](const qvsim::SimPacket& request, qvsim::SimReplies& replies) {
            replies.Add(request.Data());
        });
        server = std::make_unique<qvsim::SimTcpServer>(device);
    }
    void TearDown() override {
        for (uint32_t& id : links) {
            while (aLink_GetStatus(id) != aLINK_NO_STREAM && aLink_Destroy(&id) == aErrNone)
                ;
        }
        server.reset();
        guard.Verify();
    }

    // A link to the device (or to whatever listens on the port); with the device, it returns once the
    // device has taken the connection, so that what the device sends reaches the link.
    uint32_t connect(uint16_t port = 0) {
        uint32_t id = aLink_CreateTCPIP(LOOPBACK, port != 0 ? port : server->Port());
        links.push_back(id);
        if (id != 0 && port == 0) {
            EXPECT_TRUE(deviceSaw([](const qvsim::SimRecord& r) { return r.connectionsOpen > 0; }));
        }
        return id;
    }
    static aErr send(uint32_t id, uint8_t tag, uint8_t address = 2) {
        const uint8_t data[] = {ECHO, tag};
        aPacketPtr packet(aPacket_CreateWithData(address, sizeof(data), data));
        return aLink_PutPacket(id, packet.get());
    }
    // True when the echo of the tag comes back within the time.
    static bool echoed(uint32_t id, uint8_t tag, uint32_t ms = 2000) {
        return aPacketPtr(aLink_AwaitFirst(id, _echo_tagged, &tag, ms)) != nullptr;
    }
    bool deviceSaw(const std::function<bool(const qvsim::SimRecord&)>& condition) {
        return device.WaitFor(condition, 3000ms);
    }
    // Polls a condition on the host's side for a bounded time.
    static bool eventually(const std::function<bool()>& condition) {
        for (auto deadline = Clock::now() + 3s; Clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
            if (condition())
                return true;
        }
        return condition();
    }
    static bool running(uint32_t id) { return aLink_AwaitStatus(id, aLINK_RUNNING, 3000) == aLINK_RUNNING; }

    ResourceGuard guard;
    qvsim::SimDevice device;
    std::unique_ptr<qvsim::SimTcpServer> server;
    std::vector<uint32_t> links;
};

} // namespace

TEST_F(LinkTest, StartAndStopSetTheRouteOnTheDevice) {
    uint32_t id = connect();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_RUNNING);
    EXPECT_TRUE(
        deviceSaw([](const qvsim::SimRecord& r) { return r.forceRoutes == std::vector<uint8_t>{1}; }));
    ASSERT_EQ(send(id, 7), aErrNone);
    EXPECT_TRUE(echoed(id, 7));

    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_EQ(id, 0u);
    EXPECT_TRUE(deviceSaw([](const qvsim::SimRecord& r) {
        return r.forceRoutes == std::vector<uint8_t>{1, 0};
    }));
    EXPECT_EQ(aLink_Destroy(&links[0]), aErrParam);
}

TEST_F(LinkTest, UsersOfOneDeviceShareALinkUntilTheLastLeaves) {
    qvsim::SimDevice other;
    qvsim::SimTcpServer otherServer(other);
    uint32_t first = connect();
    uint32_t second = connect();
    ASSERT_NE(first, 0u);
    EXPECT_EQ(second, first);
    // Another device behind the same address but on another port is another link.
    uint32_t elsewhere = connect(otherServer.Port());
    EXPECT_NE(elsewhere, 0u);
    EXPECT_NE(elsewhere, first);
    EXPECT_EQ(device.Record().connectionsOpened, 1u);

    EXPECT_EQ(aLink_Destroy(&first), aErrNone);
    EXPECT_EQ(aLink_GetStatus(second), aLINK_RUNNING);
    ASSERT_EQ(send(second, 1), aErrNone);
    EXPECT_TRUE(echoed(second, 1));
    EXPECT_EQ(aLink_Destroy(&second), aErrNone);
    EXPECT_EQ(aLink_GetStatus(links[0]), aLINK_NO_STREAM);
    EXPECT_EQ(aLink_Destroy(&elsewhere), aErrNone);
}

// A share racing the last user's destroy either joins the link before it goes or finds it gone and makes
// a new one; it never gets a link that is being torn down. A user of the old id meanwhile gets answers or
// refusals, never a freed record (the sanitizer build watches for that).
TEST_F(LinkTest, ShareRacingTheLastDestroyNeverGetsALinkBeingTornDown) {
    for (uint8_t round = 1; round <= 20; round++) {
        SCOPED_TRACE(int(round));
        uint32_t last = aLink_CreateTCPIP(LOOPBACK, server->Port());
        ASSERT_NE(last, 0u);
        const uint32_t old = last;
        std::atomic<int> waiting = 3;
        auto together = [&waiting] {
            for (--waiting; waiting > 0;)
                std::this_thread::yield();
        };
        uint32_t shared = 0;
        std::thread sharer([&] {
            together();
            shared = aLink_CreateTCPIP(LOOPBACK, server->Port());
        });
        std::thread destroyer([&] {
            together();
            aLink_Destroy(&last);
        });
        std::thread user([&] {
            together();
            for (uint8_t tag = 0; tag < 5; tag++) {
                send(old, tag);
                aPacketPtr(aLink_AwaitFirst(old, _echo_tagged, &tag, 1000));
            }
        });
        sharer.join();
        destroyer.join();
        user.join();
        links.push_back(shared);
        ASSERT_NE(shared, 0u);
        EXPECT_EQ(aLink_GetStatus(shared), aLINK_RUNNING);
        aLink_DrainPackets(shared, _any_packet, nullptr);
        ASSERT_EQ(send(shared, 100 + round), aErrNone);
        EXPECT_TRUE(echoed(shared, 100 + round));
        EXPECT_EQ(aLink_Destroy(&links.back()), aErrNone);
        EXPECT_EQ(aLink_GetStatus(shared), aLINK_NO_STREAM);
    }
}

// Each failed creation leaves its code and why, with the address or the path it was for.
TEST_F(LinkTest, FailedCreationsLeaveNothingBehind) {
    uint16_t closedPort;
    {
        qvsim::SimTcpServer gone(device);
        closedPort = gone.Port();
    }
    qvsim::SimPty pty(device);
    const uint32_t serial = device.Identity().serialNumber;
    struct Case {
        std::function<uint32_t()> create;
        aErr code;
        std::string cause;
    };
    const Case cases[] = {
        {[&] { return connect(closedPort); }, aErrConnection,
         "connect 127.0.0.1:" + std::to_string(closedPort) + ": Connection refused"},
        {[&] { return aLink_CreateSerial(serial, pty.SlavePath().c_str(), 14400); }, aErrParam,
         "a serial link does not run at 14400 baud"},
        {[&] { return aLink_CreateSerial(serial, "/nonexistent/ttyQV", 115200); }, aErrNotFound,
         "open /nonexistent/ttyQV: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cause);
        aCause_Clear();
        EXPECT_EQ(c.create(), 0u);
        EXPECT_EQ(aCause_Code(), c.code);
        EXPECT_STREQ(aCause_Text(), c.cause.c_str());
    }
    uint32_t id = aLink_CreateSerial(serial, pty.SlavePath().c_str(), 115200);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_RUNNING);
    ASSERT_EQ(send(id, 3), aErrNone);
    EXPECT_TRUE(echoed(id, 3));
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

// A link whose reader never comes up is given up on at the start's bound, as a time-out that says so,
// and stops whole.
TEST_F(LinkTest, AStartWhoseThreadsDoNotComeUpTimesOut) {
    uint32_t id = connect();
    ASSERT_NE(id, 0u);
    sWithLink(id, 0, [](aLinkRecord* link) {
        aLink_Stop(link);
        link->readerProc = [](void* ref) {
            auto* silent = static_cast<aLinkRecord*>(ref);
            while (silent->running)
                aEvent_Await(silent->stopEvent, 1000);
        };
        return 0;
    });
    aCause_Clear();
    EXPECT_EQ(aLink_Start(id), aErrTimeout);
    EXPECT_EQ(aCause_Code(), aErrTimeout);
    EXPECT_STREQ(aCause_Text(), "link threads did not start within 2000 ms");
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

TEST_F(LinkTest, GarbageFromTheDeviceIsFollowedByProbesAndAResynchronisation) {
    uint32_t id = connect();
    ASSERT_NE(id, 0u);
    device.InjectGarbage({0x05, 0x13, 0x42, 0x77});
    EXPECT_TRUE(deviceSaw([](const qvsim::SimRecord& r) { return r.probesAnswered >= 6; }));
    ASSERT_TRUE(running(id));
    ASSERT_EQ(send(id, 9), aErrNone);
    EXPECT_TRUE(echoed(id, 9));
    // Garbage in front of a reply costs that reply at most; the link finds its way back.
    device.InjectGarbage({0x03, 0x99}, qvsim::SimGarbageWhen::BeforeNextReply);
    send(id, 10);
    echoed(id, 10, 500);
    ASSERT_TRUE(running(id));
    ASSERT_EQ(send(id, 11), aErrNone);
    EXPECT_TRUE(echoed(id, 11));
}

TEST_F(LinkTest, SyncProbesTheDeviceAndDropsTheStrayAnswers) {
    uint32_t id = connect();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(aLink_Sync(id), aErrNone);
    EXPECT_GE(device.Record().probesAnswered, 6u);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_RUNNING);
    EXPECT_EQ(aLink_DrainPackets(id, _any_packet, nullptr), 0u);
    EXPECT_EQ(aLink_Sync(0), aErrParam);
}

TEST_F(LinkTest, HeartbeatsAreAnsweredAndNeverDelivered) {
    uint32_t id = connect();
    ASSERT_NE(id, 0u);
    device.EmitHeartbeat(true);
    device.EmitHeartbeat(false);
    ASSERT_TRUE(deviceSaw([](const qvsim::SimRecord& r) { return r.heartbeatAnswers == 2; }));
    auto received = device.Record().received;
    EXPECT_NE(std::find(received.begin(), received.end(), qvsim::SimPacket::Make(2, {0, 2})), received.end());
    EXPECT_NE(std::find(received.begin(), received.end(), qvsim::SimPacket::Make(2, {0, 3})), received.end());
    EXPECT_EQ(aLink_GetPacket(id), nullptr);
}

TEST_F(LinkTest, UserFilterConsumesPacketsUntilRemoved) {
    uint32_t id = connect();
    ASSERT_NE(id, 0u);
    std::atomic<int> seen = 0;
    ASSERT_EQ(
        aLink_InstallUserPacketFilter(
            id, [](const aPacket*, void* context) { return ++*static_cast<std::atomic<int>*>(context) > 0; },
            &seen),
        aErrNone);
    send(id, 1);
    send(id, 2);
    ASSERT_TRUE(eventually([&] { return seen == 2; }));
    EXPECT_EQ(aLink_AwaitPacket(id, 100), nullptr);

    ASSERT_EQ(aLink_InstallUserPacketFilter(id, nullptr, nullptr), aErrNone);
    send(id, 3);
    EXPECT_TRUE(echoed(id, 3));
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(aLink_InstallUserPacketFilter(0, nullptr, nullptr), aErrParam);
}

TEST_F(LinkTest, ModuleAddressAndModelQueries) {
    device.RegisterCommand(3, [](const qvsim::SimPacket& request, qvsim::SimReplies& replies) {
        replies.Add({3, uint8_t(request.data[1] & 0x3F), uint8_t(request.data[2] & 0x1F), 13});
    });
    uint32_t id = connect();
    ASSERT_NE(id, 0u);
    uint8_t address = 0;
    EXPECT_EQ(_aLink_GetModuleAddress(id, &address), aErrNone);
    EXPECT_EQ(address, 2);
    uint8_t model = 0;
    EXPECT_EQ(_aLink_GetModel(id, 2, &model), aErrNone);
    EXPECT_EQ(model, 13);

    device.Faults().DropNextReplies(1);
    EXPECT_EQ(_aLink_GetModel(id, 2, &model), aErrTimeout);
    // Whatever arrives first is taken: an answer that is not a model is an I/O error.
    device.Emit(qvsim::SimPacket::Make(2, {9, 9, 9, 9}));
    EXPECT_EQ(_aLink_GetModel(id, 2, &model), aErrIO);
}

// Counts the packets it sees and lets them through.
bool _count_packet(const aPacket*, void* context) {
    ++*static_cast<std::atomic<int>*>(context);
    return false;
}

// A reset is one user's, but the link is every user's: what each added stays.
TEST_F(LinkTest, ResetReconnectsAndKeepsWhatItsUsersAdded) {
    uint32_t id = connect();
    ASSERT_NE(id, 0u);
    std::atomic<int> filtered = 0;
    std::atomic<int> hooked = 0;
    uint32_t hook = 0;
    ASSERT_EQ(aLink_InstallUserPacketFilter(id, _count_packet, &filtered), aErrNone);
    ASSERT_EQ(aLink_AddPacketHook(id, _count_packet, &hooked, &hook), aErrNone);
    ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    EXPECT_EQ(aLink_Reset(id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_RUNNING);
    EXPECT_TRUE(deviceSaw([](const qvsim::SimRecord& r) {
        return r.connectionsOpened == 2 && r.forceRoutes == std::vector<uint8_t>{1, 0, 1};
    }));
    ASSERT_EQ(send(id, 4), aErrNone);
    EXPECT_TRUE(echoed(id, 4));
    EXPECT_EQ(filtered, 1);
    EXPECT_EQ(hooked, 1);
    uint8_t type = 0;
    uint8_t record[64];
    size_t length = sizeof record;
    EXPECT_EQ(aLink_PacketDebug_Read(id, &type, &length, record), aErrNone) << "the packet log was kept";
    EXPECT_EQ(aLink_Reset(0), aErrParam);
}

// Every user's hook sees every packet, and only its owner takes it out.
TEST_F(LinkTest, HooksOfSeveralUsersEachSeeEveryPacket) {
    uint32_t id = connect();
    ASSERT_NE(id, 0u);
    std::atomic<int> first = 0;
    std::atomic<int> second = 0;
    uint32_t firstHook = 0;
    uint32_t secondHook = 0;
    ASSERT_EQ(aLink_AddPacketHook(id, _count_packet, &first, &firstHook), aErrNone);
    ASSERT_EQ(aLink_AddPacketHook(id, _count_packet, &second, &secondHook), aErrNone);
    EXPECT_NE(firstHook, secondHook);
    ASSERT_EQ(send(id, 1), aErrNone);
    EXPECT_TRUE(echoed(id, 1));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);

    ASSERT_EQ(aLink_RemovePacketHook(id, firstHook), aErrNone);
    EXPECT_EQ(aLink_RemovePacketHook(id, firstHook), aErrNotFound);
    ASSERT_EQ(send(id, 2), aErrNone);
    EXPECT_TRUE(echoed(id, 2));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    EXPECT_EQ(aLink_AddPacketHook(0, _count_packet, &first, &firstHook), aErrParam);
    EXPECT_EQ(aLink_RemovePacketHook(0, secondHook), aErrParam);
}

// Users who ask for one device at once are given one link over one connection.
TEST_F(LinkTest, UsersWhoAskAtOnceShareOneLink) {
    constexpr int USERS = 8;
    std::vector<uint32_t> ids(USERS);
    std::atomic<int> ready = 0;
    std::vector<std::thread> users;
    const uint16_t port = server->Port();
    for (int i = 0; i < USERS; i++) {
        users.emplace_back([&ids, &ready, i, port] {
            ready++;
            while (ready < USERS)
                std::this_thread::yield();
            ids[i] = aLink_CreateTCPIP(LOOPBACK, port);
        });
    }
    for (std::thread& user : users)
        user.join();
    links.insert(links.end(), ids.begin(), ids.end());
    ASSERT_NE(ids[0], 0u);
    for (uint32_t id : ids)
        EXPECT_EQ(id, ids[0]);
    ASSERT_TRUE(running(ids[0]));
    ASSERT_EQ(send(ids[0], 3), aErrNone);
    EXPECT_TRUE(echoed(ids[0], 3));
    EXPECT_EQ(device.Record().connectionsOpened, 1u);
}

// Two users reset one link while a third leaves it: each change runs whole, one after the other, and one
// connection is left open at the end.
TEST_F(LinkTest, UsersResettingAndLeavingOneLinkAtOnceLeaveItWhole) {
    uint32_t id = connect();
    ASSERT_NE(id, 0u);
    ASSERT_EQ(connect(), id);
    ASSERT_EQ(connect(), id);
    std::vector<std::thread> users;
    for (int i = 0; i < 2; i++)
        users.emplace_back([id] {
            for (int round = 0; round < 3; round++)
                aLink_Reset(id);
        });
    users.emplace_back([this] { aLink_Destroy(&links[2]); });
    for (std::thread& user : users)
        user.join();
    ASSERT_TRUE(running(id));
    ASSERT_EQ(send(id, 6), aErrNone);
    EXPECT_TRUE(echoed(id, 6));
    EXPECT_TRUE(deviceSaw([](const qvsim::SimRecord& r) { return r.connectionsOpen == 1; }));
}

TEST_F(LinkTest, ResetWithoutAWayToTheDeviceLeavesALinkWithoutStream) {
    qvtest::ScaledPauses pauses{qvtest::PAUSES_SHORTEST};
    uint32_t id = connect();
    ASSERT_NE(id, 0u);
    // Counts the reset's tries, each made as the link makes its streams.
    static aLinkStreamMaker make;
    static std::atomic<int> tries;
    tries = 0;
    {
        aLinkEntryRef entry = sRefEntry(id);
        make = entry->streamMaker;
        entry->streamMaker = [](uint32_t identifier, uint32_t port, aStream** stream) {
            tries++;
            return make(identifier, port, stream);
        };
    }
    server.reset();
    EXPECT_EQ(aLink_Reset(id), aErrResource);
    EXPECT_EQ(tries, 20);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_NO_STREAM);
    EXPECT_NE(send(id, 1), aErrParam);
    EXPECT_EQ(aLink_AwaitFirst(id, _any_packet, nullptr, 1000), nullptr);
}

TEST_F(LinkTest, LinkComesBackAfterTheDeviceDropsTheConnection) {
    uint32_t id = connect();
    ASSERT_NE(id, 0u);
    device.DisconnectNow();
    bool answered = false;
    for (uint8_t tag = 1; tag < 20 && !answered; tag++) {
        send(id, tag);
        answered = echoed(id, tag, 250);
    }
    EXPECT_TRUE(answered);
    // The connection is made again, and not again and again: when a send meets the end on the old
    // connection as the reader does, the link may be made again once more (seen about one run in
    // twelve under ThreadSanitizer's timing).
    EXPECT_GE(device.Record().connectionsOpened, 2u);
    EXPECT_LE(device.Record().connectionsOpened, 3u);
}

TEST_F(LinkTest, SerialLinkOverAPty) {
    qvsim::SimPty pty(device);
    uint32_t id = aLink_CreateSerial(0x1A2B3C4D, pty.SlavePath().c_str(), 230400);
    links.push_back(id);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(aLink_CreateSerial(0x1A2B3C4D, "/elsewhere", 9600), id);
    aLink_Destroy(&links.back());
    links.back() = id;
    device.EmitHeartbeat(true);
    EXPECT_TRUE(deviceSaw([](const qvsim::SimRecord& r) { return r.heartbeatAnswers == 1; }));
    device.InjectGarbage({0x07});
    EXPECT_TRUE(deviceSaw([](const qvsim::SimRecord& r) { return r.probesAnswered >= 6; }));
    ASSERT_TRUE(running(id));
    ASSERT_EQ(send(id, 5), aErrNone);
    EXPECT_TRUE(echoed(id, 5));
    // A serial port cannot be made again by a reset.
    EXPECT_EQ(aLink_Reset(id), aErrParam);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_NO_STREAM);
}
