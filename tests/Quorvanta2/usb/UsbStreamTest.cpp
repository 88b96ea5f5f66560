// The USB byte stream and USB enumeration through the real libusb, against devices on the emulated bus.

#include "SimDevice.h"
#include "SimPty.h"
#include "SimUsbBus.h"
#include "aStream.h"
#include "discover.h"
#include "libusb_context.h"
#include "unix_streamusb.h"
#include "usb_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

using namespace qvsim;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t ECHO = 23;
constexpr uint8_t ADDRESS = 2;
constexpr uint32_t SERIAL = 0x1A2B3C4D;

// Every echo reply carries the request's data unchanged, so a reply can be compared with the wire
// of the request packet itself.
void _echo(SimDevice& device) {
    device.RegisterCommand(
        ECHO, [](const SimPacket& request, SimReplies& replies) { replies.Add(request.Data()); });
}

// Reads one reply packet, giving up after a bounded number of empty reads.
Bytes _read_packet(aStream* stream) {
    Bytes packet;
    // Byte 1 of a packet holds the length of what follows it, so a packet is whole at 2 +
    // packet[1] bytes; a length byte of 3 ends the read at 5 bytes. Only aErrNotReady reads count
    // as idle, each followed by an AwaitReadable of 500, and any other error returns what has been
    // read so far.
    for (int idle = 0; idle < 20 && (packet.size() < 2 || packet.size() < 2u + packet[1]);) {
        uint8_t byte = 0;
        aErr err = aStream_Read(stream, &byte, 1);
        if (err == aErrNotReady) {
            ++idle;
            aStream_AwaitReadable(stream, 500);
            continue;
        }
        if (err != aErrNone)
            break;
        packet.push_back(byte);
    }
    return packet;
}

// Each case starts with a fresh libusb context, which sees only this case's bus.
struct UsbStream : ::testing::Test {
    SimDevice device{SimIdentity{.serialNumber = SERIAL, .model = 13}};
    // Devices a case plugs besides the first; like it, they must outlive the bus.
    std::vector<std::unique_ptr<SimDevice>> others;
    // Members are destroyed in reverse order of declaration, which is what tears the bus down
    // before device and others.
    SimUsbBus bus;
    aStream* stream = nullptr;

    UsbStream() {
        Quorvanta_libusb_exit();
        _echo(device);
    }
    // The stream is destroyed before libusb is exited, so its handles are released while their
    // context still exists.
    ~UsbStream() override {
        aStream_Destroy(&stream);
        Quorvanta_libusb_exit();
    }

    // An empty result on a failed write makes any comparison with an expected wire fail.
    Bytes Ask(const Bytes& data) {
        const Bytes wire = SimPacket::Make(ADDRESS, data).Wire();
        if (aStream_Write(stream, wire.data(), wire.size()) != aErrNone)
            return {};
        return _read_packet(stream);
    }
};

TEST_F(UsbStream, OpensTheDeviceBySerialNumberAndCarriesPackets) {
    bus.Plug(device);
    // Serial number 0 is refused as a parameter before any search, and a serial no plugged device
    // has is not found; neither leaves a stream behind.
    EXPECT_EQ(aStream_CreateUSB(0, &stream), aErrParam);
    EXPECT_EQ(aStream_CreateUSB(0x0BADF00D, &stream), aErrNotFound);
    EXPECT_EQ(stream, nullptr);
    ASSERT_EQ(aStream_CreateUSB(SERIAL, &stream), aErrNone);
    EXPECT_EQ(Ask({ECHO, 0xAA, 0x55}), SimPacket::Make(ADDRESS, {ECHO, 0xAA, 0x55}).Wire());

    aStream* second = nullptr;
    // The first stream still holds the device here, since the fixture destroys it only after the
    // case.
    EXPECT_EQ(aStream_CreateUSB(SERIAL, &second), aErrBusy) << "the interface is held by the first stream";
    EXPECT_EQ(second, nullptr);
}

TEST_F(UsbStream, WritesLongerThanAPacketArriveWhole) {
    SimUsbPlug plug = SimUsbPlug::Of(device.Identity());
    plug.identity.maxPacketSize = 64;
    bus.Plug(device, plug);
    ASSERT_EQ(aStream_CreateUSB(SERIAL, &stream), aErrNone);
    // Ten packets in one write: 300 bytes in chunks of the endpoint's 64.
    Bytes wire;
    for (uint8_t i = 0; i < 10; ++i) {
        // Each packet is 28 bytes of payload plus its 2 header bytes, 30 in all: ten make 300
        // bytes, four full chunks of 64 and one of 44, so packets straddle chunk borders.
        const Bytes packet = SimPacket::Make(ADDRESS, Bytes(28, i)).Wire();
        wire.insert(wire.end(), packet.begin(), packet.end());
    }
    ASSERT_EQ(aStream_Write(stream, wire.data(), wire.size()), aErrNone);
    // Passes only if the device reassembles all ten packets from the chunks.
    ASSERT_TRUE(
        device.WaitFor([](const SimRecord& r) { return r.received.size() == 10; }, std::chrono::seconds(10)));
}

// A transfer of exactly 512 bytes would leave the device waiting for the rest of a longer one.
TEST_F(UsbStream, WritesGoOutInPacketSizedChunksButNeverExactly512Bytes) {
    struct Case {
        uint16_t maxPacketSize;
        size_t length;
        std::vector<size_t> transfers;
    };
    // With a 512-byte endpoint chunks are 511 bytes: 1000 goes as 511 + 489 and 512 as 511 + 1.
    // With a 64-byte endpoint full chunks go as they are: 100 goes as 64 + 36.
    const Case cases[] = {{512, 1000, {511, 489}}, {512, 512, {511, 1}}, {64, 100, {64, 36}}};
    for (const Case& c : cases) {
        // Adding maxPacketSize and length to the base gives each case its own serial, and keeping
        // the device in others keeps it alive until the bus is gone.
        others.push_back(std::make_unique<SimDevice>(SimIdentity{
            .serialNumber = static_cast<uint32_t>(0x5EED0000 + c.maxPacketSize + c.length), .model = 13}));
        SimUsbPlug plug = SimUsbPlug::Of(others.back()->Identity());
        plug.identity.maxPacketSize = c.maxPacketSize;
        SimUsbPort& port = bus.Plug(*others.back(), plug);
        aStream* chunked = nullptr;
        ASSERT_EQ(aStream_CreateUSB(others.back()->Identity().serialNumber, &chunked), aErrNone);
        const Bytes bytes(c.length, 0);
        EXPECT_EQ(aStream_Write(chunked, bytes.data(), bytes.size()), aErrNone);
        // Waiting for at least the expected count, then comparing the whole list, catches both too
        // few transfers and transfers of the wrong sizes.
        EXPECT_TRUE(
            port.WaitFor([&](const SimUsbRecord& r) { return r.outTransfers.size() >= c.transfers.size(); },
                         std::chrono::seconds(10)));
        EXPECT_EQ(port.Record().outTransfers, c.transfers) << c.maxPacketSize << " " << c.length;
        aStream_Destroy(&chunked);
    }
}

TEST_F(UsbStream, ToleratesFourFailedReadsAndFailsForGoodOnTheFifth) {
    SimUsbPort& port = bus.Plug(device);
    ASSERT_EQ(aStream_CreateUSB(SERIAL, &stream), aErrNone);
    // ALWAYS makes every IN transfer fail until Clear, so each read below meets a failure.
    port.Faults().FailNext(SimUsbDirection::In, SimUsbFaults::ALWAYS);
    uint8_t byte = 0;
    for (int tolerated = 0; tolerated < 4; ++tolerated)
        EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady) << tolerated;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrIO);
    // Clearing the faults does not revive the stream: reads and writes keep returning aErrIO.
    port.Faults().Clear();
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrIO) << "a failed device stays failed";
    const uint8_t probe[] = {ADDRESS, 0};
    EXPECT_EQ(aStream_Write(stream, probe, sizeof probe), aErrIO);
}

TEST_F(UsbStream, AStalledEndpointIsClearedAndTheStreamGoesOn) {
    SimUsbPort& port = bus.Plug(device);
    ASSERT_EQ(aStream_CreateUSB(SERIAL, &stream), aErrNone);
    // A stall on OUT is cleared and the echo still comes back whole; a stall on IN costs one read
    // that reports aErrNotReady, not an error. Two stalls make two cleared halts.
    port.Faults().StallNext(SimUsbDirection::Out);
    EXPECT_EQ(Ask({ECHO, 1}), SimPacket::Make(ADDRESS, {ECHO, 1}).Wire());
    port.Faults().StallNext(SimUsbDirection::In);
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    EXPECT_EQ(Ask({ECHO, 2}), SimPacket::Make(ADDRESS, {ECHO, 2}).Wire());
    EXPECT_EQ(port.Record().haltsCleared, 2u);
}

TEST_F(UsbStream, AnUnpluggedDeviceFailsTheStreamAfterABoundedNumberOfReads) {
    SimUsbPort& port = bus.Plug(device);
    ASSERT_EQ(aStream_CreateUSB(SERIAL, &stream), aErrNone);
    port.Unplug();
    uint8_t byte = 0;
    aErr err = aErrNone;
    int reads = 0;
    // The cap of 10 ends the loop even if the stream never fails; reads counts the results before
    // aErrIO, which must stay within the four tolerated in the earlier case.
    while (reads < 10 && (err = aStream_Read(stream, &byte, 1)) != aErrIO)
        ++reads;
    EXPECT_EQ(err, aErrIO);
    EXPECT_LE(reads, 4);
}

TEST_F(UsbStream, AKernelNodeIsUsedWhereItExists) {
    others.push_back(std::make_unique<SimDevice>(SimIdentity{.serialNumber = 0x0BADF00D, .model = 5}));
    _echo(*others.back());
    // The device here is never plugged on the bus, only served through a kernel node, and it is
    // still opened by serial number.
    auto node = bus.ServeKernelNode(*others.back());
    ASSERT_EQ(aStream_CreateUSB(0x0BADF00D, &stream), aErrNone);
    EXPECT_EQ(Ask({ECHO, 0x0D, 0x0A}), SimPacket::Make(ADDRESS, {ECHO, 0x0D, 0x0A}).Wire());
    // The node is a local of this body and goes before the fixture's destructor runs, so the
    // stream is closed while the node still exists.
    aStream_Destroy(&stream);
}

// The descriptors of this process that name the file.
std::set<int> _descriptors_of(const std::string& path) {
    std::set<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // An entry whose link cannot be read gives an empty path through the error_code overload
        // and is skipped instead of throwing.
        if (std::filesystem::read_symlink(entry.path(), error) == path)
            found.insert(std::stoi(entry.path().filename().string()));
    }
    return found;
}

// A close that fails, as one of a descriptor closed under it does, still ends the stream whole: its
// record goes with it, and the failure is passed on.
TEST_F(UsbStream, AStreamWhoseNodeFailsToCloseLeavesNothingBehind) {
    auto node = bus.ServeKernelNode(device);
    // The rig's threads open descriptors of their own at any time, each the lowest number free: numbers
    // below the stream's, freed before its own, keep them off the one the stream is left to close.
    std::vector<int> spare(8);
    for (int& descriptor : spare)
        ASSERT_GE(descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
    // Taking the descriptors that named the slave before the open away from those after leaves
    // only the one the stream opened.
    const std::set<int> before = _descriptors_of(node->SlavePath());
    ASSERT_EQ(aStream_CreateUSB(SERIAL, &stream), aErrNone);
    std::set<int> opened = _descriptors_of(node->SlavePath());
    for (int descriptor : before)
        opened.erase(descriptor);
    ASSERT_EQ(opened.size(), 1u);
    for (int descriptor : spare)
        close(descriptor);
    // Closing the stream's descriptor behind its back makes its own close fail; Destroy then
    // reports aErrCancel yet still frees the stream and nulls the pointer.
    ASSERT_EQ(close(*opened.begin()), 0);
    EXPECT_EQ(aStream_Destroy(&stream), aErrCancel);
    EXPECT_EQ(stream, nullptr);
}

// Appends a copy of each offered spec to the vector given as reference and marks the spec as
// taken.
uint8_t _collect(const linkSpec* spec, bool* take, void* reference) {
    static_cast<std::vector<linkSpec>*>(reference)->push_back(*spec);
    *take = true;
    return 1;
}

TEST_F(UsbStream, EnumerationOffersOnlyFamilyDevicesWithAnEightDigitSerial) {
    struct Plugged {
        uint16_t vendorId;
        uint16_t productId;
        const char* serial;
        bool listed;
    };
    // Only vendor 0x3A7C with products 13 and 0x7FFF and eight-digit serial text is listed;
    // product 0x8001, another vendor, and seven- or nine-digit serials are left out.
    const Plugged cases[] = {
        {0x3A7C, 13, "1A2B3C4D", true},      {0x3A7C, 0x7FFF, "0000BEEF", true},
        {0x3A7C, 0x8001, "11111111", false}, {0x1FC9, 13, "22222222", false},
        {0x3A7C, 13, "3333333", false},      {0x3A7C, 13, "444444444", false},
    };
    for (const Plugged& c : cases) {
        // Every device has identity serial 0x12345678, so the serials listed below can only come
        // from the plugged descriptor text.
        others.push_back(std::make_unique<SimDevice>(SimIdentity{.serialNumber = 0x12345678, .model = 13}));
        SimUsbPlug plug = SimUsbPlug::Of(others.back()->Identity());
        plug.identity.vendorId = c.vendorId;
        plug.identity.productId = c.productId;
        plug.identity.serial = c.serial;
        bus.Plug(*others.back(), plug);
    }
    std::vector<linkSpec> found;
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, _collect, &found, 0), 2);
    std::vector<std::pair<uint32_t, uint32_t>> listed;
    for (const linkSpec& spec : found) {
        EXPECT_EQ(spec.type, USB);
        EXPECT_EQ(spec.usb.usbId, spec.serialNumber);
        listed.emplace_back(spec.serialNumber, spec.model);
    }
    // Sorting keeps the comparison independent of the order the devices are offered in.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::pair<uint32_t, uint32_t>>{{0x0000BEEF, 0xFF}, {0x1A2B3C4D, 13}}));
    EXPECT_EQ(aDiscoveryUSB_UnopenedCount(), 0u);
}

} // namespace
