// The sharing server against clients of its own making, on a simulated device on the emulated USB bus.

#include "SharedDevice.h"

#include <gtest/gtest.h>

using namespace qvtest;

namespace {

// A UEI get of the device's model, answered at once.
const Bytes MODEL_GET = Wire(ADDRESS, {3, 0x48, 0x20});

// Sends count UEI gets, keeping a few under way, and takes their replies.
void _sendGets(ZmqClient& client, size_t count) {
    constexpr size_t UNDER_WAY = 16;
    size_t sent = 0;
    for (size_t received = 0; received < count; received++) {
        while (sent < count && sent - received < UNDER_WAY) {
            client.Send(MODEL_GET);
            sent++;
        }
        ASSERT_TRUE(client.Receive()) << "reply " << received;
    }
}

} // namespace

TEST_F(SharedDevice, EachClientGetsItsOwnRepliesInOrder) {
    ZmqClient first(port);
    ZmqClient second(port);
    // Both keep requests under way at once.
    for (uint16_t i = 0; i < 40; i++) {
        first.Send(EchoFrame(1, i));
        second.Send(EchoFrame(2, i));
    }
    for (uint16_t i = 0; i < 40; i++) {
        EXPECT_EQ(first.Receive(), EchoFrame(1, i));
        EXPECT_EQ(second.Receive(), EchoFrame(2, i));
    }
}

TEST_F(SharedDevice, FramesThatAreNoRequestAreDroppedAndTheClientStillServed) {
    const size_t forceRoutes = device.Record().forceRoutes.size();
    const size_t received = device.Record().received.size();
    const struct {
        const char* what;
        std::vector<Bytes> parts;
    } cases[] = {
        {"force route", {{175, 1, 1}}},
        {"empty frame", {{}}},
        {"one byte", {{ADDRESS}}},
        {"length byte too long", {{ADDRESS, 3, ECHO, 1}}},
        {"length byte too short", {{ADDRESS, 1, ECHO, 1, 2}}},
        {"more data than a packet holds", {Wire(ADDRESS, Bytes(29, ECHO))}},
        {"address 0", {Wire(0, {ECHO, 1})}},
        {"odd address", {Wire(3, {ECHO, 1})}},
        {"address probe with data", {Wire(173, {1})}},
        {"two frames", {EchoFrame(9, 1), EchoFrame(9, 2)}},
        {"a frame longer than any packet", {Bytes(100, ADDRESS)}},
    };
    ZmqClient bad(port);
    ZmqClient good(port);
    for (const auto& c : cases) {
        bad.SendParts(c.parts);
        // Replies come in order, so a reply to anything dropped would come before this one.
        EXPECT_EQ(good.Exchange(EchoFrame(1, 1)), EchoFrame(1, 1)) << c.what;
        EXPECT_EQ(bad.Exchange(EchoFrame(2, 2)), EchoFrame(2, 2)) << c.what;
    }
    EXPECT_EQ(device.Record().forceRoutes.size(), forceRoutes) << "the device never saw a client's";
    EXPECT_EQ(device.Record().received.size(), received + 2 * std::size(cases))
        << "only the echoes reached it";
}

TEST_F(SharedDevice, ARequestTheDeviceDoesNotAnswerGetsNoReplyFrame) {
    ZmqClient client(port);
    const size_t answers = device.Record().heartbeatAnswers;
    // An answer to a heartbeat: the device counts it and says nothing.
    client.Send(Wire(ADDRESS, {0, 2}));
    EXPECT_EQ(client.Exchange(EchoFrame(3, 3)), EchoFrame(3, 3)) << "no frame before this one";
    EXPECT_EQ(device.Record().heartbeatAnswers, answers + 1);
}

TEST_F(SharedDevice, ByteStringsStayWholeBothWays) {
    ZmqClient writer(port);
    ZmqClient other(port);
    // The other client's requests come between the pieces, and are answered meanwhile.
    writer.Send(PieceFrame(0, true));
    EXPECT_EQ(other.Exchange(EchoFrame(4, 0)), EchoFrame(4, 0));
    writer.Send(PieceFrame(1, true));
    EXPECT_EQ(other.Exchange(EchoFrame(4, 1)), EchoFrame(4, 1));
    writer.Send(PieceFrame(2, false, 6));
    auto ack = writer.Receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, Wire(ADDRESS, {BYTES_COMMAND, 0xC1, 0})) << "one acknowledgement of the whole string";

    const auto& packets = device.Record().received;
    std::vector<Bytes> tail;
    for (size_t i = packets.size() - 3; i < packets.size(); i++) {
        tail.push_back(packets[i].Wire());
    }
    EXPECT_EQ(tail, (std::vector<Bytes>{PieceFrame(0, true), PieceFrame(1, true), PieceFrame(2, false, 6)}))
        << "the three pieces reached the device back to back, after the other client's requests";

    // A reply of four pieces comes as four frames.
    writer.Send(Wire(ADDRESS, {BYTES_COMMAND, 0x41, 0x20}));
    for (uint8_t piece = 0; piece < 4; piece++) {
        auto frame = writer.Receive();
        ASSERT_TRUE(frame) << int(piece);
        EXPECT_EQ(frame->back() & 0x7F, piece);
        EXPECT_EQ(frame->back() >> 7, piece < 3 ? 1 : 0);
    }
}

TEST_F(SharedDevice, AByteStringWhosePiecesStopComingIsDiscardedAfterTwoThousandUEIPackets) {
    // The last piece is the 2,000th UEI packet after the first, or the 2,001st.
    for (size_t between : {1999u, 2000u}) {
        SCOPED_TRACE(between);
        device.ClearRecord();
        ZmqClient writer(port);
        ZmqClient other(port);
        writer.Send(PieceFrame(0, true));
        // The echo, no UEI packet, is answered once the first piece is held: clients' connections keep no
        // order among each other.
        ASSERT_EQ(writer.Exchange(EchoFrame(9, 0)), EchoFrame(9, 0));
        _sendGets(other, between);
        writer.Send(PieceFrame(1, false, 6));
        ASSERT_TRUE(writer.Receive());
        const auto pieces = Received(BYTES_COMMAND);
        ASSERT_FALSE(pieces.empty());
        if (between == 1999) {
            EXPECT_EQ(pieces.size(), 2u) << "the string went whole";
        } else {
            EXPECT_EQ(pieces.size(), 1u) << "the stale first piece never went";
            EXPECT_EQ(pieces[0].back(), 1) << "the last piece went alone";
        }
    }
}

TEST_F(SharedDevice, StreamSamplesGoOnlyToClientsThatSubscribed) {
    ZmqClient listener(port);
    ZmqClient bystander(port);
    EXPECT_EQ(bystander.Exchange(EchoFrame(5, 0)), EchoFrame(5, 0));
    // Subscribes to every stream of the module.
    auto ack = listener.Exchange(Wire(ADDRESS, {93, 0x81, 0, ADDRESS, 0xFF, 0xFF, 0xFF}));
    ASSERT_TRUE(ack);
    streams->SendSample(STREAM_SOURCE, 77);
    auto batch = listener.Receive();
    ASSERT_TRUE(batch);
    ASSERT_GE(batch->size(), 2u);
    EXPECT_EQ((*batch)[0], ADDRESS);
    EXPECT_EQ((*batch)[2], STREAM_SOURCE.command);
    EXPECT_EQ(batch->size(), (*batch)[1] + 2u) << "one sample";
    // The batch went out to every subscriber before the listener had it; the bystander's first frame is
    // its own reply.
    EXPECT_EQ(bystander.Exchange(EchoFrame(5, 1)), EchoFrame(5, 1));
}

TEST_F(SharedDevice, AClientThatGoesMidExchangeLeavesTheServerServingTheOthers) {
    ZmqClient stayer(port);
    {
        ZmqClient leaver(port);
        leaver.Exchange(Wire(ADDRESS, {93, 0x81, 0, ADDRESS, 0xFF, 0xFF, 0xFF}));
        device.Faults().SetReplyDelay(std::chrono::milliseconds(100));
        leaver.Send(EchoFrame(6, 0));
        ASSERT_TRUE(device.WaitFor(
            [](const qvsim::SimRecord& record) {
                return !record.received.empty() && record.received.back().data[1] == 6;
            },
            std::chrono::seconds(5)));
    }
    device.Faults().SetReplyDelay(std::chrono::milliseconds(0));
    EXPECT_EQ(stayer.Exchange(EchoFrame(7, 0)), EchoFrame(7, 0));
    // Samples for the gone subscriber go nowhere; a new subscriber gets them.
    streams->SendSample(STREAM_SOURCE, 1);
    ZmqClient newcomer(port);
    ASSERT_TRUE(newcomer.Exchange(Wire(ADDRESS, {93, 0x81, 0, ADDRESS, 0xFF, 0xFF, 0xFF})));
    streams->SendSample(STREAM_SOURCE, 2);
    EXPECT_TRUE(newcomer.Receive());
    EXPECT_EQ(stayer.Exchange(EchoFrame(7, 1)), EchoFrame(7, 1));
}

TEST_F(SharedDevice, TheServedDeviceIsReachedOnlyThroughItsServer) {
    EXPECT_EQ(aLink_CreateUSB(SHARED_SERIAL), 0u) << "the device is the server's";
    uint16_t again = 0;
    uint32_t address = 0;
    uint32_t shared = aLink_CreateServer(SHARED_SERIAL, &again, &address, true);
    EXPECT_EQ(shared, clientId) << "a second opening in this process shares the client link";
    EXPECT_EQ(again, port);
    EXPECT_EQ(address, interfaceAddress);
    aLink_Destroy(&shared);
    EXPECT_EQ(aLink_GetStatus(clientId), 2) << "one user went, the link stays";
    ZmqClient client(port);
    EXPECT_EQ(client.Exchange(EchoFrame(8, 0)), EchoFrame(8, 0));
}
