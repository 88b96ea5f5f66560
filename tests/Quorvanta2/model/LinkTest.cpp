/*
 * Tests the Link's connection life cycle and message calls against a served simulated device.
 * Covered are refusals for specifiers and configurations that cannot connect, what stays fixed
 * while connected, argument and connection checks, and how UEI values and byte strings look on the
 * wire. The rest covers raw packet matching, the inbound queue's drop count, sharing a connection
 * between Links, and the packet log. DirectLink gives each test its own Link, and Connect points
 * it at the served device's specifier. Tests read back what the device got through its record and
 * Received.
 */
#include "Link.h"
#include "ServedDevice.h"
#include "aLink.h"
#include "aPacketDebug.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace Korvalen::Quorvanta;

namespace {

// A link of its own to a served device, sharing switched off.
struct DirectLink : ::testing::Test {
    // The configuration is set in the constructor, so tests that never call Connect still have
    // sharing off.
    DirectLink() : link("test") { link.setConfig(DirectConfig()); }

    aErr Connect() {
        link.setLinkSpecifier(served.Spec());
        return link.connect();
    }

    ServedDevice served;
    Link link;
};

// A specifier with only its type set and every other field zeroed.
linkSpec _spec(linkType type) {
    linkSpec spec{};
    spec.type = type;
    return spec;
}

} // namespace

TEST(Link, ConnectRefusesWhatCannotBeConnected) {
    Link link("test");
    linkSpec spec{};
    // A fresh Link has no specifier, and connect reports that as a configuration error.
    EXPECT_EQ(link.getLinkSpecifier(&spec), aErrNotFound);
    EXPECT_EQ(link.connect(), aErrConfiguration) << "no specifier";

    aEtherConfig config;
    ASSERT_EQ(link.getConfig(&config), aErrNone);
    EXPECT_TRUE(config.sharingEnabled && config.allowFallback && config.localOnly);
    EXPECT_EQ(config.interfaceAddress, aETHER_LOOPBACK_ADDRESS);
    EXPECT_EQ(link.getConfig(nullptr), aErrParam);

    const struct {
        const char* what;
        linkType type;
        bool sharing;
        aErr expected;
    } cases[] = {
        {"aEther with sharing off", AETHER, false, aErrConfiguration},
        {"no transport", INVALID, false, aErrMode},
        {"unknown transport", static_cast<linkType>(9), false, aErrMode},
        {"aEther to a server that is not there", AETHER, true, aErrConnection},
        {"USB through a sharing server, serial number 0", USB, true, aErrParam},
    };
    // One Link runs every case in turn, so each failed connect must leave it unconnected and
    // without a link id for the next.
    for (const auto& c : cases) {
        config.sharingEnabled = c.sharing;
        ASSERT_EQ(link.setConfig(config), aErrNone);
        ASSERT_EQ(link.setLinkSpecifier(_spec(c.type)), aErrNone);
        EXPECT_EQ(link.connect(), c.expected) << c.what;
        EXPECT_FALSE(link.isConnected()) << c.what;
        EXPECT_EQ(link.getStatus(), LINK_PACKET_ERROR) << c.what << ": no link id held";
    }
}

TEST_F(DirectLink, NothingListeningGivesAConnectionErrorAndHoldsNoId) {
    linkSpec spec = served.Spec();
    // Stopping the server leaves the specifier pointing at a port nobody listens on.
    served.server.Stop();
    link.setLinkSpecifier(spec);
    EXPECT_EQ(link.connect(), aErrConnection);
    EXPECT_EQ(link.getStatus(), LINK_PACKET_ERROR);
}

TEST_F(DirectLink, WhileConnectedTheSpecifierAndConfigurationStay) {
    ASSERT_EQ(Connect(), aErrNone);
    EXPECT_TRUE(link.isConnected());
    EXPECT_EQ(link.getStatus(), LINK_RUNNING);
    // While connected, a second connect, a new configuration and a new specifier are each refused
    // with their own code, and the specifier stays readable.
    EXPECT_EQ(link.connect(), aErrConnection);
    EXPECT_EQ(link.setConfig(aEtherConfig{}), aErrMode);
    EXPECT_EQ(link.setLinkSpecifier(_spec(USB)), aErrBusy);
    linkSpec spec{};
    ASSERT_EQ(link.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.ip.ipPort, served.server.Port());

    EXPECT_EQ(link.disconnect(), aErrNone);
    EXPECT_FALSE(link.isConnected());
    EXPECT_EQ(link.disconnect(), aErrNone);
    EXPECT_EQ(link.connect(), aErrNone) << "the same specifier connects again";
}

TEST_F(DirectLink, MessagesNeedAConnectionAndADeviceAddress) {
    uei request{};
    request.address = 2;
    request.command = 3;
    uint8_t byte = 0;
    uint8_t length = 0;
    uint8_t out[aPACKET_DATA_MAX];
    uint64_t count = 0;
    // The lambdas capture request by reference, so changing request.address below redirects them
    // all. Unconnected, every call gives aErrConnection; connected, addresses 0 and 3 (not the
    // device's 2) give aErrPacket.
    const std::vector<std::pair<const char*, std::function<aErr()>>> operations = {
        {"sendUEI", [&] { return link.sendUEI(request); }},
        {"sendUEI with subindex", [&] { return link.sendUEI(request, 1); }},
        {"receiveUEI", [&] { return link.receiveUEI(request.address, 3, 1, 0, &request); }},
        {"dropMatchingUEIPackets", [&] { return link.dropMatchingUEIPackets(request.address, 3, 1, 0); }},
        {"sendPacket", [&] { return link.sendPacket(request.address, 23, 1, &byte); }},
        {"receivePacket", [&] { return link.receivePacket(request.address, &byte, &length, out); }},
    };
    for (const auto& [name, operation] : operations) {
        EXPECT_EQ(operation(), aErrConnection) << name;
    }
    EXPECT_EQ(link.storeSlotSize(2, 0, 0, &count), aErrConnection);
    EXPECT_EQ(link.getFactoryData(2, 0, out, sizeof out, &count), aErrConnection);
    // Without a connection, the module address reports aErrNotReady rather than a connection
    // error, and a packet log cannot be enabled.
    EXPECT_EQ(link.getModuleAddress(&byte), aErrNotReady);
    EXPECT_EQ(link.enablePacketLog("/dev/null"), aErrConfiguration);
    EXPECT_EQ(link.reset(), aErrConnection) << "nothing to reset";

    ASSERT_EQ(Connect(), aErrNone);
    for (uint8_t address : {0, 3}) {
        request.address = address;
        for (const auto& [name, operation] : operations) {
            EXPECT_EQ(operation(), aErrPacket) << name << " to " << int(address);
        }
    }
    uint8_t address = 0;
    ASSERT_EQ(link.getModuleAddress(&address), aErrNone);
    // None of the refused calls reached the device: only force-route and probe packets are in its
    // record.
    for (const auto& packet : served.device.Record().received) {
        EXPECT_TRUE(packet.address == aLINK_FORCE_ROUTE_ADDRESS || packet.address == aLINK_PROBE_ADDRESS)
            << "nothing but link control went out";
    }
}

TEST_F(DirectLink, UEIValuesAndByteStringsOnTheWire) {
    ASSERT_EQ(Connect(), aErrNone);
    constexpr uint8_t SILENT = 60;
    uei request{};
    request.address = 2;
    request.command = SILENT;
    request.option = 0x81;
    request.index = 0x20;
    request.valueType = aUEI_TYPE_SHORT;
    request.value.shortVal = 0xABCD;
    // Each accepted send lands in the device record as command SILENT. Three values make three
    // packets; the 50-byte string goes out in three, the 24-byte one in one full 28-byte packet
    // and the empty one in a 4-byte packet, eight in all.
    ASSERT_EQ(link.sendUEI(request), aErrNone);
    ASSERT_EQ(link.sendUEI(request, 9), aErrNone);
    request.valueType = aUEI_TYPE_INT;
    request.value.intVal = 0x01020304;
    ASSERT_EQ(link.sendUEI(request, 9), aErrNone);
    request.valueType = 3;
    EXPECT_EQ(link.sendUEI(request), aErrParam) << "no such value form";
    request.valueType = aUEI_TYPE_BYTES;
    EXPECT_EQ(link.sendUEI(request, 9), aErrParam) << "no byte strings with a subindex";

    Bytes fifty(50, 0xEE);
    request.value.bytes = fifty.data();
    for (uint64_t length : {50, 24, 0}) {
        request.bytesLength = length;
        ASSERT_EQ(link.sendUEI(request), aErrNone);
    }
    // The sends do not wait for the device, so the test waits up to 2 seconds until all eight are
    // recorded.
    ASSERT_TRUE(served.device.WaitFor(
        [](const qvsim::SimRecord& r) {
            return std::count_if(r.received.begin(), r.received.end(),
                                 [](const qvsim::SimPacket& p) { return p.data[0] == SILENT; }) == 8;
        },
        std::chrono::seconds(2)));
    std::vector<std::pair<size_t, uint8_t>> shapes;
    for (const auto& packet : served.Received(SILENT)) {
        shapes.emplace_back(packet.size(), packet.back());
    }
    EXPECT_EQ(
        shapes,
        (std::vector<std::pair<size_t, uint8_t>>{
            {5, 0xCD}, {6, 0xCD}, {8, 0x04}, {28, 0x80}, {28, 0x81}, {6, 0x02}, {28, 0x00}, {4, 0x00}}));
    // A short with subindex 9: the subindex byte comes before the value, which is sent high byte
    // first.
    EXPECT_EQ(served.Received(SILENT)[1], (Bytes{SILENT, 0x81, 0x20, 9, 0xAB, 0xCD}));
}

TEST_F(DirectLink, RawPacketsAndTheModuleAddress) {
    ASSERT_EQ(Connect(), aErrNone);
    uint8_t address = 0;
    EXPECT_EQ(link.getModuleAddress(&address), aErrNone);
    EXPECT_EQ(address, 2);

    Bytes data(28, 0x11);
    // 27 data bytes plus the command byte make 28, the most a packet carries here; 28 data bytes
    // would exceed it.
    EXPECT_EQ(link.sendPacket(2, 23, 28, data.data()), aErrParam);
    ASSERT_EQ(link.sendPacket(2, 23, 27, data.data()), aErrNone);
    const uint8_t match[] = {23, 0x11};
    uint8_t length = sizeof match;
    uint8_t out[aPACKET_DATA_MAX];
    // The reply matched on its first two bytes holds command 23 followed by the 27 bytes sent.
    ASSERT_EQ(link.receivePacket(2, match, &length, out), aErrNone);
    EXPECT_EQ(length, 28);
    Bytes expected(28, 0x11);
    expected[0] = 23;
    EXPECT_EQ(Bytes(out, out + 28), expected);

    // The reply is taken from whichever device sends it.
    served.device.Emit(qvsim::SimPacket::Make(10, {23, 5}));
    // A length of 1 matches on the command byte only, so {23, 5} from address 10 is taken; after
    // it, no command 23 packet is left.
    length = 1;
    ASSERT_EQ(link.receivePacket(2, match, &length, out), aErrNone);
    EXPECT_EQ(length, 2);
    length = 1;
    EXPECT_EQ(link.receivePacket(2, match, &length, out), aErrTimeout);
}

// Packets nobody takes fill the connection's inbound queue; those that come on top are counted, and the
// connection stays up.
TEST_F(DirectLink, CountsTheReceivedPacketsThereWasNoRoomFor) {
    uint32_t incoming = 0;
    uint32_t outgoing = 0;
    // Without a link id, the drop counters cannot be read.
    EXPECT_EQ(link.getDroppedPackets(&incoming, &outgoing), aErrConnection) << "no link id";
    ASSERT_EQ(Connect(), aErrNone);
    ASSERT_TRUE(served.device.WaitFor([](const qvsim::SimRecord& r) { return r.connectionsOpen > 0; },
                                      std::chrono::seconds(3)));
    // 1002 packets, each carrying its index in the second byte; with 2 drops expected, 1000 of
    // them fit.
    for (int i = 0; i < 1002; i++) {
        served.device.Emit(qvsim::SimPacket::Make(2, {23, uint8_t(i)}));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls every 5 ms for up to 5 seconds while the packets arrive, and stops early if the
    // counters can no longer be read.
    while (link.getDroppedPackets(&incoming, &outgoing) == aErrNone && incoming < 2 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(incoming, 2u);
    EXPECT_EQ(outgoing, 0u);
    EXPECT_TRUE(link.isConnected());
    const uint8_t match[] = {23, 0};
    uint8_t length = sizeof match;
    uint8_t out[aPACKET_DATA_MAX];
    // Matching {23, 0} finds packet 0, so the full queue refused the newest packets, not the
    // oldest.
    EXPECT_EQ(link.receivePacket(2, match, &length, out), aErrNone) << "the oldest packet was kept";
}

TEST_F(DirectLink, SharedConnectionLastsUntilItsLastUserLeaves) {
    Link other("other");
    // connectThroughLinkModule needs the Link it goes through to be connected first.
    EXPECT_EQ(other.connectThroughLinkModule(link), aErrInitialization) << "nothing to share yet";
    ASSERT_EQ(Connect(), aErrNone);
    other.setConfig(DirectConfig());
    other.setLinkSpecifier(served.Spec());
    ASSERT_EQ(other.connectThroughLinkModule(link), aErrNone);
    uint8_t address = 0;
    ASSERT_EQ(other.getModuleAddress(&address), aErrNone);
    EXPECT_EQ(served.device.Record().connectionsOpened, 1u) << "one engine connection for both";
    EXPECT_EQ(other.connectThroughLinkModule(link), aErrConnection) << "holds an id already";

    // The first Link leaving keeps the shared connection up for the other; only the last
    // disconnect closes it on the device.
    link.disconnect();
    EXPECT_TRUE(other.isConnected());
    EXPECT_EQ(other.getModuleAddress(&address), aErrNone);
    other.disconnect();
    EXPECT_TRUE(served.device.WaitFor([](const qvsim::SimRecord& r) { return r.connectionsOpen == 0; },
                                      std::chrono::seconds(3)));
}

// Disabling the log writes out what was recorded before it, however the logger's thread was timed; a
// record longer than a packet, written by another user of the connection, takes its line like any other.
TEST_F(DirectLink, PacketLogWritesALinePerRecordMadeBeforeItIsDisabled) {
    // mkstemp creates a unique file, closed at once so the log can open it by path.
    char path[] = "/tmp/qv-packet-log-XXXXXX";
    int descriptor = mkstemp(path);
    ASSERT_GE(descriptor, 0);
    close(descriptor);
    ASSERT_EQ(Connect(), aErrNone);
    ASSERT_EQ(link.enablePacketLog(path), aErrNone);
    uint8_t address = 0;
    ASSERT_EQ(link.getModuleAddress(&address), aErrNone);
    const linkSpec spec = served.Spec();
    // aLink_CreateTCPIP opens another user on the same server, whose 100-character note must come
    // out whole as a single line.
    uint32_t other = aLink_CreateTCPIP(spec.ip.ipAddress, uint16_t(spec.ip.ipPort));
    const std::string note(100, 'n');
    EXPECT_EQ(aLink_PacketDebug_Write(other, aPACKETLOG_TEXT, note.size(),
                                      reinterpret_cast<const uint8_t*>(note.data())),
              aErrNone);
    EXPECT_EQ(aLink_Destroy(&other), aErrNone);
    // Disabling before reading, so every record made so far is in the file.
    EXPECT_EQ(link.disablePacketLog(), aErrNone);

    std::ifstream file(path, std::ios::binary);
    const std::string log(std::istreambuf_iterator<char>(file), {});
    unlink(path);
    // Each line starts with the record's byte count and a direction mark; the START record holds a
    // NUL, so its search string is built with an explicit length of 12.
    EXPECT_NE(log.find(std::string("6 < START\0\r\n", 12)), std::string::npos) << log;
    EXPECT_NE(log.find("2 > 0xAD 0x0 \r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("2 < 0x2 0x0 \r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("100 < " + note + "\r\n"), std::string::npos) << log;
}
