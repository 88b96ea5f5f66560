/*
 * Tests the simulated device's byte framing and how it handles packets, as a raw host sees it over
 * TCP. On the wire a packet is an address byte, a length byte and that many data bytes. The framer
 * rebuilds packets one byte at a time and counts the bytes it has to skip. The served-device
 * fixture builds the device, its TCP server and one connected host in that order. Each test can
 * then send raw bytes and read back exactly what the device answers, while the device's record
 * shows what it received, sent and counted.
 */
#include "SimDevice.h"
#include "RawClient.h"
#include "SimEntities.h"
#include "SimRouter.h"
#include "SimTcpServer.h"

#include <gtest/gtest.h>

using namespace qvsim;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// The largest packet: address 2, length 28 and 28 bytes of 7, which the framer must accept whole;
// with 29 data bytes, Make throws below.
Bytes _full_packet() {
    Bytes wire{2, 28};
    wire.resize(30, 7);
    return wire;
}

// A device with an echo entity on its own address, served over TCP to one raw host.
struct SimServedDevice : ::testing::Test {
    // The initialiser order follows the member order: the server needs the device, and the host
    // needs the server's port.
    SimServedDevice() : device(SimIdentity{}), server(device), host(RawClient::Tcp(server.Port())) {
        device.RegisterCommand(
            23, [](const SimPacket& request, SimReplies& replies) { replies.Add(request.Data()); });
    }

    SimDevice device;
    SimTcpServer server;
    RawClient host;
};

} // namespace

TEST(SimFramer, FindsPacketsAndSkipsBytesNoPacketCanStartWith) {
    struct Case {
        const char* what;
        Bytes wire;
        std::vector<SimPacket> packets;
        size_t skipped;
    };
    // In the third case 4 is followed by 29, which is too long for a packet, so both bytes are
    // skipped and 2, 0 frames as an empty packet. In the fourth case 30 is too long as a length
    // for address 4, but it is itself read as an address, so only 4 is skipped.
    const std::vector<Case> cases = {
        {"probe and force route",
         {0xAD, 0, 0xAF, 1, 1},
         {SimPacket::Make(0xAD, {}), SimPacket::Make(0xAF, {1})},
         0},
        {"zero and odd bytes before a packet", {0, 5, 0xFF, 4, 1, 9}, {SimPacket::Make(4, {9})}, 3},
        {"a too long length makes its address noise", {4, 29, 2, 0}, {SimPacket::Make(2, {})}, 2},
        {"length byte that can start a packet", {4, 30, 0}, {SimPacket::Make(30, {})}, 1},
        {"full packet", _full_packet(), {SimPacket::Make(2, Bytes(28, 7))}, 0},
    };
    for (const auto& c : cases) {
        // A fresh framer for each case keeps skipped counts from carrying over between cases.
        SimFramer framer;
        std::vector<SimPacket> packets;
        for (uint8_t byte : c.wire) {
            if (auto packet = framer.Add(byte)) {
                packets.push_back(*packet);
            }
        }
        EXPECT_EQ(packets, c.packets) << c.what;
        EXPECT_EQ(framer.SkippedBytes(), c.skipped) << c.what;
    }
    EXPECT_THROW(SimPacket::Make(2, Bytes(29, 0)), std::invalid_argument);
}

TEST_F(SimServedDevice, RecordsForceRoutesWithoutAnswering) {
    // Two force routes and a probe: only the probe is answered, with the device's address 2 and no
    // data, while both route values are recorded in order.
    host.Send(Bytes{0xAF, 1, 1, 0xAF, 1, 0, 0xAD, 0});
    EXPECT_EQ(host.ReadQuiet(), (Bytes{2, 0}));
    EXPECT_EQ(device.Record().forceRoutes, (Bytes{1, 0}));
}

// A link that starts sends route 1, and a router then forwards to its children until route 0.
TEST_F(SimServedDevice, ARouterRoutesToTheHostWhileTheForceRouteSaysSo) {
    auto entities = SimEntities::Install(device.Module());
    auto router = SimRouter::Install(device, entities);
    router->AddChild(SimIdentity{.moduleAddress = 10, .serialNumber = 0xC41D});
    const Bytes echo{10, 2, 23, 7};
    // With route 1 the echo addressed to child 10 comes back; after route 0 the same packet gets
    // no answer, and the router reports that it is not routing.
    for (uint8_t route : {1, 0}) {
        host.Send(Bytes{0xAF, 1, route});
        host.Send(echo);
        EXPECT_EQ(host.ReadQuiet(), route ? echo : Bytes{}) << int(route);
        EXPECT_EQ(router->Routing(), route == 1);
    }
}

TEST_F(SimServedDevice, AnswersHostHeartbeatsAndCountsAnswersToItsOwn) {
    // Two host heartbeats carrying 0 and 1 are answered with 2 and 3, in the same order.
    host.Send(Bytes{2, 2, 0, 0, 2, 2, 0, 1});
    EXPECT_EQ(host.Read(8), (Bytes{2, 2, 0, 2, 2, 2, 0, 3}));

    device.EmitHeartbeat(false);
    EXPECT_EQ(host.Read(4), (Bytes{2, 2, 0, 1}));
    // The host's answer to the device's own heartbeat is counted and draws no further reply.
    host.Send(Bytes{2, 2, 0, 3});
    EXPECT_TRUE(device.WaitFor([](const SimRecord& r) { return r.heartbeatAnswers == 1; }, 1s));
    EXPECT_EQ(host.ReadQuiet(), Bytes{});
}

TEST_F(SimServedDevice, ModulesBehindTheDeviceAnswerOnTheirOwnAddress) {
    auto child = std::make_shared<SimModule>(SimIdentity{.moduleAddress = 10});
    child->RegisterCommand(23, [](const SimPacket&, SimReplies& replies) { replies.Add({23, 0x10}); });
    device.AttachModule(child);

    // Own echo, the child, an unknown address, an unregistered command: only the first two answer.
    host.Send(Bytes{2, 2, 23, 1, 10, 1, 23, 12, 1, 23, 2, 1, 99});
    EXPECT_EQ(host.ReadQuiet(), (Bytes{2, 2, 23, 1, 10, 2, 23, 0x10}));

    // After the detach, address 10 goes unanswered; the record counts all five received packets
    // but only two sent and two answered.
    device.DetachModule(10);
    host.Send(Bytes{10, 1, 23});
    EXPECT_EQ(host.ReadQuiet(), Bytes{});
    EXPECT_EQ(device.Record().received.size(), 5u);
    EXPECT_EQ(device.Record().sent.size(), 2u);
    EXPECT_EQ(device.Record().requestsAnswered, 2u);
}

TEST(SimModule, RefusesAddressesThatCannotNameADevice) {
    // Addresses 0, 3 and 173 are refused at construction, and a refused SetIdentity leaves the
    // default address 2 in place.
    for (uint8_t address : {0, 3, 173}) {
        EXPECT_THROW(SimModule(SimIdentity{.moduleAddress = address}), std::invalid_argument) << int(address);
    }
    SimDevice device;
    EXPECT_THROW(device.SetIdentity(SimIdentity{.moduleAddress = 7}), std::invalid_argument);
    EXPECT_EQ(device.Identity().moduleAddress, 2);
}

TEST_F(SimServedDevice, AHandlerCanEndTheConnectionAfterItsRepliesAsARestartingDeviceDoes) {
    device.RegisterCommand(95, [](const SimPacket&, SimReplies& replies) {
        replies.Add({95, 2});
        // Replies added before Disconnect still reach the host before it sees the hang-up.
        replies.Disconnect();
    });
    host.Send(Bytes{2, 2, 95, 2});
    EXPECT_EQ(host.Read(4), (Bytes{2, 2, 95, 2}));
    EXPECT_TRUE(host.SeesHangUp());
}
