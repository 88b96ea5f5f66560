// The sharing server against clients of its own making, on a simulated device on the emulated USB bus.

#include "RawClient.h"
#include "SharedDevice.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

using namespace qvtest;

namespace {

// A UEI get of the device's model, answered at once.
const Bytes MODEL_GET = Wire(ADDRESS, {3, 0x48, 0x20});
// An answer to a heartbeat: the device counts it and says nothing, so the server waits for a reply in
// vain.
const Bytes UNANSWERED = Wire(ADDRESS, {0, 2});

// A client speaking ZMTP 3.0 itself over a plain TCP connection, as a DEALER does, so that the test sees
// the server close its end of the connection: the server does so once its socket has noticed that the
// client went.
class ZmtpClient {
public:
    explicit ZmtpClient(uint16_t port) : tcp_(RawClient::Tcp(port)) {
        Bytes greeting(64, 0);
        greeting[0] = 0xFF;
        greeting[9] = 0x7F;
        greeting[10] = 3;
        std::memcpy(&greeting[12], "NULL", 4);
        tcp_.Send(greeting);
        const std::string name = "Socket-Type";
        const std::string type = "DEALER";
        Bytes ready{5, 'R', 'E', 'A', 'D', 'Y', static_cast<uint8_t>(name.size())};
        ready.insert(ready.end(), name.begin(), name.end());
        ready.insert(ready.end(), {0, 0, 0, static_cast<uint8_t>(type.size())});
        ready.insert(ready.end(), type.begin(), type.end());
        ready.insert(ready.begin(), {0x04, static_cast<uint8_t>(ready.size())});
        tcp_.Send(ready);
        // The server's greeting and its READY, so that nothing is left unread when the client leaves.
        tcp_.Read(greeting.size(), std::chrono::seconds(5));
        Bytes head = tcp_.Read(2, std::chrono::seconds(5));
        if (head.size() == 2) {
            tcp_.Read(head[1], std::chrono::seconds(5));
        }
    }

    void Send(const Bytes& frame) {
        Bytes message{0, static_cast<uint8_t>(frame.size())};
        message.insert(message.end(), frame.begin(), frame.end());
        tcp_.Send(message);
    }
    // Closes its side; true once the server has closed its own.
    bool Leave() {
        ::shutdown(tcp_.Fd(), SHUT_WR);
        return tcp_.SeesHangUp(std::chrono::seconds(10));
    }

private:
    RawClient tcp_;
};

// The tags of the echoes the device received.
std::vector<uint8_t> _echoTags(const std::vector<Bytes>& echoes) {
    std::vector<uint8_t> tags;
    for (const Bytes& echo : echoes) {
        tags.push_back(echo.at(1));
    }
    return tags;
}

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
    client.Send(UNANSWERED);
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

TEST_F(SharedDevice, AClientThatGoesWithRequestsWaitingHasNoneOfThemSentToTheDevice) {
    constexpr uint8_t LEAVER = 0x1E;
    ZmqClient stayer(port);
    const size_t answers = device.Record().heartbeatAnswers;
    ZmtpClient leaver(port);
    // The first request holds the device while the server waits for a reply that never comes; the
    // others wait behind it.
    leaver.Send(UNANSWERED);
    for (uint16_t i = 0; i < 10; i++) {
        leaver.Send(EchoFrame(LEAVER, i));
    }
    ASSERT_TRUE(device.WaitFor(
        [answers](const qvsim::SimRecord& record) { return record.heartbeatAnswers > answers; },
        std::chrono::seconds(10)));
    ASSERT_TRUE(leaver.Leave());
    // Requests go in turns, so a request of the leaver would reach the device before this one.
    EXPECT_EQ(stayer.Exchange(EchoFrame(7, 0)), EchoFrame(7, 0));
    const auto tags = _echoTags(Received(ECHO));
    EXPECT_EQ(std::count(tags.begin(), tags.end(), LEAVER), 0) << "what the leaver left waiting was dropped";
    EXPECT_EQ(stayer.Exchange(EchoFrame(7, 1)), EchoFrame(7, 1));
}

TEST_F(SharedDevice, ARequestWhoseReplyNeverEndsIsGivenUpAndTheNextOneServed) {
    constexpr uint8_t FLOOD = 42;
    constexpr uint8_t CALM = 43;
    // A device that answers FLOOD with a byte string that goes on until it hears CALM.
    std::atomic<bool> flooding{false};
    std::atomic<bool> done{false};
    device.Module().RegisterCommand(FLOOD,
                                    [&](const qvsim::SimPacket&, qvsim::SimReplies&) { flooding = true; });
    device.Module().RegisterCommand(CALM, [&](const qvsim::SimPacket&, qvsim::SimReplies& replies) {
        flooding = false;
        replies.Add({CALM, 1});
    });
    std::thread flood([&] {
        for (uint8_t sequence = 0; !done; sequence = static_cast<uint8_t>((sequence + 1) & 0x7F)) {
            if (flooding) {
                Bytes piece{FLOOD, 1, 0};
                piece.insert(piece.end(), 24, 0xF1);
                piece.push_back(static_cast<uint8_t>(0x80 | sequence));
                device.Emit(qvsim::SimPacket::Make(ADDRESS, piece));
            }
            // Paced like a device's stream, which is no busy loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ZmqClient flooded(port);
    ZmqClient next(port);
    flooded.Send(Wire(ADDRESS, {FLOOD, 0x41, 0x20}));
    EXPECT_TRUE(device.WaitFor(
        [](const qvsim::SimRecord& record) {
            return std::any_of(record.received.begin(), record.received.end(),
                               [](const qvsim::SimPacket& packet) { return packet.data[0] == FLOOD; });
        },
        std::chrono::seconds(10)));
    next.Send(Wire(ADDRESS, {CALM, 0}));
    // Pieces that were on their way when the device calmed down come first.
    const Bytes calmed = Wire(ADDRESS, {CALM, 1});
    std::optional<Bytes> frame;
    do {
        frame = next.Receive(20000);
    } while (frame && *frame != calmed);
    EXPECT_TRUE(frame) << "the flooded request was given up at its deadline";
    done = true;
    flood.join();
}
