// The emulated USB bus as libusb sees it. The cases speak through libusb alone (UsbHost), the way the
// tool does; only the device side knows it is simulated.

#include "RawClient.h"
#include "SimDevice.h"
#include "SimEntities.h"
#include "SimUpgradeEntity.h"
#include "SimUsbBus.h"
#include "UsbHost.h"

#include <algorithm>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <set>

using namespace qvsim;
using namespace std::chrono_literals;
using qvtest::Bytes;
using qvtest::UsbFound;
using Devices = std::vector<UsbFound>;

namespace {

// Every wait below ends on an event; this only bounds a failing case.
constexpr auto EVENT_WAIT = 10s;
constexpr uint8_t ECHO = 23;
constexpr uint8_t ADDRESS = 2;

Bytes _packet(const Bytes& data) {
    return SimPacket::Make(ADDRESS, data).Wire();
}

// Sends a request packet and reads the one reply packet; what came when that failed.
Bytes _ask(qvtest::UsbLink& link, const Bytes& data) {
    Bytes reply;
    if (link.Out(_packet(data)) != 0) {
        return reply;
    }
    while (reply.size() < 2 || reply.size() < 2u + reply[1]) {
        Bytes part;
        if (link.In(part) != 0) {
            break;
        }
        reply.insert(reply.end(), part.begin(), part.end());
    }
    return reply;
}

auto _count(size_t count) {
    return [count](const Devices& devices) { return devices.size() == count; };
}

auto _present(const std::string& serial, uint16_t productId) {
    return [=](const Devices& devices) {
        return std::any_of(devices.begin(), devices.end(), [&](const UsbFound& found) {
            return found.serial == serial && found.productId == productId;
        });
    };
}

// Devices declared before the bus, which must go first; the host after it, so that its libusb meets
// the bus's tree.
struct SimUsbRig : ::testing::Test {
    SimDevice first{SimIdentity{.serialNumber = 0x1A2B3C4D, .model = 13}};
    SimDevice second{SimIdentity{.serialNumber = 0x0BADF00D, .model = 5}};
    SimUsbBus bus;
    SimUsbPort& port = bus.Plug(first);
    qvtest::UsbHost host;

    SimUsbRig() {
        for (SimDevice* device : {&first, &second}) {
            device->RegisterCommand(
                ECHO, [](const SimPacket& request, SimReplies& replies) { replies.Add(request.Data()); });
        }
    }

    std::unique_ptr<qvtest::UsbLink> OpenFirst() {
        auto link = host.Open("1A2B3C4D");
        EXPECT_TRUE(link && link->Claim() == 0);
        return link;
    }
};

} // namespace

TEST_F(SimUsbRig, EnumeratesSeveralDevicesWithTheirDescriptorsAndSerialStrings) {
    SimUsbPort& other = bus.Plug(second);
    ASSERT_TRUE(host.WaitForDevices(_count(2), EVENT_WAIT));
    Devices devices = host.Devices();
    std::sort(devices.begin(), devices.end(), [](auto& a, auto& b) { return a.serial < b.serial; });
    EXPECT_EQ(devices,
              (Devices{{other.Record().address, 5, "0BADF00D"}, {port.Record().address, 13, "1A2B3C4D"}}));
    EXPECT_NE(devices[0].address, devices[1].address);

    auto link = host.Open("0BADF00D");
    ASSERT_TRUE(link);
    libusb_config_descriptor* configuration = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(link->Handle()), &configuration), 0);
    ASSERT_EQ(configuration->bNumInterfaces, 1);
    const libusb_interface_descriptor& setting = configuration->interface[0].altsetting[0];
    EXPECT_EQ((Bytes{setting.bInterfaceClass, setting.bInterfaceSubClass, setting.bInterfaceProtocol}),
              (Bytes{0xFF, 0x88, 0x10}));
    ASSERT_EQ(setting.bNumEndpoints, 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(setting.endpoint[i].bEndpointAddress, i == 0 ? 0x01 : 0x81);
        EXPECT_EQ(setting.endpoint[i].bmAttributes, LIBUSB_TRANSFER_TYPE_BULK);
        EXPECT_EQ(setting.endpoint[i].wMaxPacketSize, 512);
    }
    libusb_free_config_descriptor(configuration);
}

TEST_F(SimUsbRig, CarriesRequestsAndRepliesOverTheBulkEndpoints) {
    auto link = OpenFirst();
    EXPECT_EQ(link->Exchange({0xAD, 0}, 2), (Bytes{ADDRESS, 0}));
    EXPECT_EQ(_ask(*link, {ECHO, 0xAA, 0x55}), _packet({ECHO, 0xAA, 0x55}));
    // Nothing to deliver: the transfer times out and libusb takes it back; the next one is not disturbed.
    Bytes nothing;
    EXPECT_EQ(link->In(nothing, 50), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(_ask(*link, {ECHO, 1}), _packet({ECHO, 1}));
    EXPECT_EQ(first.Record().received.size(), 3u);
}

TEST_F(SimUsbRig, AReaderAndAWriterThreadShareOneHandle) {
    auto link = OpenFirst();
    // As a link's threads do: one waits on the IN endpoint all along while the other writes.
    Bytes expected;
    auto reader = std::async(std::launch::async, [&] {
        Bytes replies;
        Bytes part;
        while (replies.size() < 4 * 20 && link->In(part, 5000) == 0) {
            replies.insert(replies.end(), part.begin(), part.end());
        }
        return replies;
    });
    for (uint8_t i = 0; i < 20; ++i) {
        EXPECT_EQ(link->Out(_packet({ECHO, i})), 0);
        auto reply = _packet({ECHO, i});
        expected.insert(expected.end(), reply.begin(), reply.end());
    }
    EXPECT_EQ(reader.get(), expected);
}

TEST_F(SimUsbRig, FaultsEndTransfersAsTheHostWouldSeeThemFromADevice) {
    struct Case {
        const char* name;
        SimUsbDirection direction;
        bool stall;
        int error;
    };
    auto link = OpenFirst();
    for (const Case& c : {Case{"stalled OUT", SimUsbDirection::Out, true, LIBUSB_ERROR_PIPE},
                          Case{"stalled IN", SimUsbDirection::In, true, LIBUSB_ERROR_PIPE},
                          Case{"failing OUT", SimUsbDirection::Out, false, LIBUSB_ERROR_IO},
                          Case{"failing IN", SimUsbDirection::In, false, LIBUSB_ERROR_IO}}) {
        SCOPED_TRACE(c.name);
        bool out = c.direction == SimUsbDirection::Out;
        c.stall ? port.Faults().StallNext(c.direction) : port.Faults().FailNext(c.direction);
        auto transfer = [&] {
            Bytes bytes;
            return out ? link->Out(_packet({ECHO, 9})) : link->In(bytes);
        };
        EXPECT_EQ(transfer(), c.error);
        // A stall halts the endpoint until the host clears it; an I/O error hits one transfer.
        if (c.stall) {
            EXPECT_EQ(transfer(), LIBUSB_ERROR_PIPE);
            EXPECT_EQ(libusb_clear_halt(link->Handle(), out ? 0x01 : 0x81), 0);
        }
        EXPECT_EQ(_ask(*link, {ECHO, 2}), _packet({ECHO, 2}));
    }
    port.Faults().FailNext(SimUsbDirection::Out, SimUsbFaults::ALWAYS);
    EXPECT_EQ(link->Out(_packet({ECHO, 9})), LIBUSB_ERROR_IO);
    EXPECT_EQ(link->Out(_packet({ECHO, 9})), LIBUSB_ERROR_IO);
    port.Faults().Clear();
    EXPECT_EQ(_ask(*link, {ECHO, 3}), _packet({ECHO, 3}));
    EXPECT_EQ(port.Record().haltsCleared, 2u);
    // The transfers that failed carried nothing to the device.
    EXPECT_EQ(first.Record().received.size(), 5u);
}

TEST_F(SimUsbRig, UnplugEndsAPendingTransferWithNoDeviceAndTheDeviceLeaves) {
    auto link = OpenFirst();
    // Far longer than any wait here: only the unplug can end it in time.
    qvtest::UsbPendingIn pending(host.Context(), link->Handle(), 600000);
    ASSERT_EQ(pending.Submitted(), 0);
    port.Unplug();
    EXPECT_EQ(pending.Wait(EVENT_WAIT), LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_EQ(link->Out(_packet({ECHO, 1})), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_TRUE(host.WaitForDevices(_count(0), EVENT_WAIT));
    EXPECT_EQ(port.Record().address, 0);
    EXPECT_EQ(first.Record().connectionsOpen, 0u);
}

TEST_F(SimUsbRig, ComesBackWithANewDeviceNumberAndAnotherProductIdInTheSameContext) {
    ASSERT_TRUE(host.WaitForDevices(_count(1), EVENT_WAIT));
    uint8_t before = port.Record().address;
    port.Unplug();
    port.Plug(0x400D);
    ASSERT_TRUE(host.WaitForDevices(_present("1A2B3C4D", 0x400D), EVENT_WAIT));
    Devices devices = host.Devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_NE(devices[0].address, before);
    EXPECT_EQ(devices[0].address, port.Record().address);
    auto link = OpenFirst();
    EXPECT_EQ(_ask(*link, {ECHO, 3}), _packet({ECHO, 3}));
    EXPECT_EQ(port.Record().enumerations, 2u);
}

// Device numbers run out after about a hundred enumerations (a few dozen updates over USB) and come round
// again: the node that takes one that an earlier enumeration had still works.
TEST_F(SimUsbRig, ADeviceNumberComesRoundAgainAfterEveryOther) {
    const uint8_t start = port.Record().address;
    std::set<uint8_t> seen = {start};
    // Each plug is seen by the host before the next, so that the emulator's uevents never pile up unread
    // (umockdev gives up when its socket fills, as it can on a slow, instrumented run).
    do {
        port.Unplug();
        port.Plug();
        const uint8_t address = port.Record().address;
        ASSERT_TRUE(host.WaitForDevices(
            [&](const Devices& devices) { return devices.size() == 1 && devices[0].address == address; },
            EVENT_WAIT));
    } while (seen.insert(port.Record().address).second);
    EXPECT_EQ(port.Record().address, start);
    EXPECT_GT(seen.size(), 100u);
    ASSERT_TRUE(host.WaitForDevices(
        [&](const Devices& devices) { return devices.size() == 1 && devices[0].address == start; },
        EVENT_WAIT));
    auto link = OpenFirst();
    EXPECT_EQ(_ask(*link, {ECHO, 5}), _packet({ECHO, 5}));
}

TEST_F(SimUsbRig, TwoDescriptorsOnOneDeviceEachReapOnlyTheirOwnTransfers) {
    auto link = OpenFirst();
    qvtest::UsbPendingIn pending(host.Context(), link->Handle(), 600000);
    ASSERT_EQ(pending.Submitted(), 0);
    // The device speaks unasked: the first descriptor's transfer is finished, not yet reaped, while a
    // search in another context opens the device a second time to read its serial string.
    first.Emit(SimPacket::Make(ADDRESS, {ECHO, 7}));
    qvtest::UsbHost search;
    EXPECT_EQ(search.Devices(), (Devices{{port.Record().address, 13, "1A2B3C4D"}}));
    {
        auto second = search.Open("1A2B3C4D");
        ASSERT_TRUE(second);
        EXPECT_EQ(second->Claim(), LIBUSB_ERROR_BUSY);
        // The search's own descriptor goes when umockdev notices it closed.
        EXPECT_TRUE(port.WaitFor([](const SimUsbRecord& r) { return r.openDescriptors == 2; }, EVENT_WAIT));
    }
    EXPECT_EQ(pending.Wait(EVENT_WAIT), LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(pending.Received(), _packet({ECHO, 7}));
    EXPECT_EQ(_ask(*link, {ECHO, 4}), _packet({ECHO, 4}));
}

TEST_F(SimUsbRig, ReachesADeviceThroughItsKernelNodeInTheEmulatedTreeOnly) {
    auto node = bus.ServeKernelNode(second);
    const std::string name = "/dev/quorvanta.0BADF00D";
    EXPECT_EQ(std::filesystem::read_symlink(bus.Root() + name), node->SlavePath());
    // Opened by its /dev name, as the tool opens it; the preload finds it in the tree.
    RawClient host = RawClient::Terminal(name);
    host.Send(_packet({ECHO, 0x0D, 0x0A, 0x03}));
    EXPECT_EQ(host.Read(6), _packet({ECHO, 0x0D, 0x0A, 0x03}));
}

namespace {

constexpr uint8_t UP = SimUpgradeEntity::COMMAND;

// A device with the standard entities and the upgrade entity, plugged so that it comes back as its
// loader when the loader runs.
struct SimUsbUpgradeRig : ::testing::Test {
    SimDevice device{SimIdentity{.serialNumber = 0x5EED1234, .model = 7}};
    SimEntities entities = SimEntities::Install(device.Module());
    std::shared_ptr<SimUpgradeEntity> upgrade = SimUpgradeEntity::Install(device.Module(), *entities.info);
    SimUsbBus bus;
    SimUsbPort& port = bus.Plug(device, Plug());
    qvtest::UsbHost host;

    SimUsbPlug Plug() const {
        SimUsbPlug plug = SimUsbPlug::Of(device.Identity());
        plug.runsLoader = [upgrade = upgrade] {
            return upgrade->CurrentPhase() == SimUpgradeEntity::Phase::Loader;
        };
        return plug;
    }
};

} // namespace

TEST_F(SimUsbUpgradeRig, TheModelStartingItsLoaderReenumeratesAsTheLoaderAndItsRebootAsTheFirmware) {
    auto link = host.Open("5EED1234");
    ASSERT_TRUE(link && link->Claim() == 0);
    // INIT, one loader block (PREPARE, a piece, SUM), then LOAD, whose answer still reaches the host.
    ASSERT_EQ(_ask(*link, {UP, 0}).size(), 8u);
    ASSERT_EQ(_ask(*link, {UP, 3, 0, 0, 0, 0x20, 0}).size(), 7u);
    ASSERT_EQ(_ask(*link, {UP, 1, 1, 2, 3}), _packet({UP, 1, 3}));
    ASSERT_EQ(_ask(*link, {UP, 4}), _packet({UP, 7, 0, 0, 0, 0, 6}));
    EXPECT_EQ(_ask(*link, {UP, 2}), _packet({UP, 2}));
    Bytes none;
    EXPECT_EQ(link->In(none, 600000), LIBUSB_ERROR_NO_DEVICE);
    link.reset();
    ASSERT_TRUE(host.WaitForDevices(_present("5EED1234", 0x4007), EVENT_WAIT));

    auto loader = host.Open("5EED1234");
    ASSERT_TRUE(loader && loader->Claim() == 0);
    EXPECT_EQ(loader->Out(_packet({UP, 6})), 0);
    ASSERT_TRUE(host.WaitForDevices(_present("5EED1234", 7), EVENT_WAIT));
    EXPECT_EQ(port.Record().enumerations, 3u);
    EXPECT_EQ(upgrade->Events().reboots, 1u);
}

TEST(SimUsbBus, GoesAtOnceWithAReplyHeldUpAndTakesItsTreeAlong) {
    SimDevice device;
    device.Faults().SetReplyDelay(std::chrono::minutes(1));
    std::string root;
    auto start = std::chrono::steady_clock::now();
    {
        SimUsbBus bus;
        root = bus.Root();
        bus.Plug(device);
        qvtest::UsbHost host;
        auto link = host.Open("1A2B3C4D");
        ASSERT_TRUE(link);
        EXPECT_EQ(link->Out({0xAD, 0}), 0);
        ASSERT_TRUE(device.WaitFor([](const SimRecord& r) { return r.received.size() == 1; }, EVENT_WAIT));
        start = std::chrono::steady_clock::now();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(std::filesystem::exists(root));
    EXPECT_EQ(device.Record().connectionsOpen, 0u);
}
