// Finding a sharing server and using it from other links and processes.

#include "Module.h"
#include "NetnsRig.h"
#include "RunProcess.h"
#include "SharedDevice.h"
#include "SystemClass.h"
#include "discover.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <future>
#include <string>

using namespace qvtest;
using namespace Korvalen::Quorvanta;

namespace {

// Discovery callback that copies each spec it is offered into the vector behind reference and
// takes it.
uint8_t _takeAll(const linkSpec* spec, bool* take, void* reference) {
    static_cast<std::vector<linkSpec>*>(reference)->push_back(*spec);
    *take = true;
    return 1;
}

// The serial number the device tells a module connected to it.
uint32_t _serialThrough(Module& module) {
    // Reads the serial through module index 0. On failure EXPECT marks the test, and serial stays
    // 0.
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    return serial;
}

// A sharing server that serves the network: beacons on the namespace's interface.
struct NetworkSharedDevice : SharedDevice {
    // localOnly false, which is passed on to aLink_CreateServer in SetUp.
    NetworkSharedDevice() : SharedDevice(false) {}
};

constexpr uint32_t SPARE_SERIAL = 0x5A4E0D02;

// A second device on the bus, not served yet.
struct NetworkSharedDeviceAndSpare : NetworkSharedDevice {
    ~NetworkSharedDeviceAndSpare() override {
        // A server opening may still be under way if the callback stopped waiting; get() blocks
        // for it so its link is destroyed too.
        if (opening.valid()) {
            spareId = opening.get();
        }
        aLink_Destroy(&spareId);
        // The port lets go of the device before the device goes.
        sparePort.Stop();
    }

    qvsim::SimDevice spare{qvsim::SimIdentity{.serialNumber = SPARE_SERIAL, .model = SHARED_MODEL}};
    qvsim::SimEntities spareEntities = qvsim::SimEntities::Install(spare.Module());
    qvsim::SimUsbPort& sparePort = bus.Plug(spare);
    std::future<uint32_t> opening;
    uint32_t spareId = 0;
};

// A program that serves what it finds, opening it on a worker thread of its own and waiting for that.
uint8_t _serveTheSpareOnAWorker(const linkSpec*, bool* take, void* reference) {
    auto* fixture = static_cast<NetworkSharedDeviceAndSpare*>(reference);
    *take = true;
    // Opens a server for the spare from a worker thread while the search is still running. If the
    // result is not ready within 30 s, the destructor collects it.
    fixture->opening = std::async(std::launch::async, [] {
        uint16_t port = 0;
        uint32_t address = qvtest::NetnsAddress();
        return aLink_CreateServer(SPARE_SERIAL, &port, &address, false);
    });
    if (fixture->opening.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
        fixture->spareId = fixture->opening.get();
    }
    // The search is still expected to report its one result after this callback returns.
    return 0;
}

} // namespace

TEST_F(SharedDevice, TwoClientProcessesShareTheDeviceUnderLoad) {
    const std::string client = QV_BINARY_DIR "/bin/qv-share-client";
    auto run = [&](const char* tag) {
        return std::async(std::launch::async, [=, this] {
            // Each process gets the server's port, "3000" and its own tag.
            return RunProcess(client, {std::to_string(port), "3000", tag}, 110000);
        });
    };
    auto first = run("1");
    auto second = run("2");
    for (ProcessResult result : {first.get(), second.get()}) {
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        // Each process must print "ok 3000" and exit with status 0.
        EXPECT_EQ(result.out, "ok 3000\n");
    }
    EXPECT_GE(Received(ECHO).size(), 4096u) << "every request reached the one device";
}

TEST_F(SharedDevice, LoopbackDiscoveryFindsTheServerAndLinksUseIt) {
    std::vector<linkSpec> found;
    // With no interface address the search finds the server on loopback; 1 is the count found.
    EXPECT_EQ(aDiscovery_EnumerateModules(AETHER, _takeAll, &found, 0), 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].type, AETHER);
    EXPECT_EQ(found[0].serialNumber, SHARED_SERIAL);
    EXPECT_EQ(found[0].model, SHARED_MODEL);
    // The address is compared in network byte order.
    EXPECT_EQ(found[0].ip.ipAddress, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(found[0].ip.ipPort, port);

    Module module(ADDRESS, uint8_t{0});
    ASSERT_EQ(module.connect(AETHER, SHARED_SERIAL), aErrNone);
    EXPECT_EQ(_serialThrough(module), SHARED_SERIAL);
    // A module behind it shares its client link.
    Module child(ADDRESS, false, 0);
    // The child shares the module's client link, so it still reaches the device after the parent
    // disconnects.
    ASSERT_EQ(child.connectThroughLinkModule(&module), aErrNone);
    module.disconnect();
    EXPECT_EQ(_serialThrough(child), SHARED_SERIAL);
}

TEST_F(NetworkSharedDevice, BeaconDiscoveryFindsTheServerOnItsInterface) {
    // Served on the namespace's interface, not on loopback, because localOnly was false.
    EXPECT_EQ(interfaceAddress, NetnsAddress()) << "served on the namespace's interface";
    std::vector<linkSpec> found;
    EXPECT_EQ(aDiscovery_EnumerateModules(AETHER, _takeAll, &found, NetnsAddress()), 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].serialNumber, SHARED_SERIAL);
    EXPECT_EQ(found[0].ip.ipAddress, NetnsAddress());
    EXPECT_EQ(found[0].ip.ipPort, port);

    Link link(found[0], "beacon");
    ASSERT_EQ(link.connect(), aErrNone);
    uint8_t address = 0;
    EXPECT_EQ(link.getModuleAddress(&address), aErrNone);
    EXPECT_EQ(address, ADDRESS);
}

TEST_F(SharedDevice, ALinkWithSharingOnOpensTheDeviceThroughTheServer) {
    // The fixture's server is this process's: a module opening the device by USB becomes its client.
    Module module(ADDRESS, uint8_t{0});
    // Opening by USB goes through this process's server. The config then shows the fixture's port,
    // and the USB port saw a single open.
    ASSERT_EQ(module.connect(USB, SHARED_SERIAL), aErrNone);
    aEtherConfig config;
    ASSERT_EQ(module.getConfig(&config), aErrNone);
    EXPECT_EQ(config.serverPort, port);
    EXPECT_EQ(_serialThrough(module), SHARED_SERIAL);
    EXPECT_EQ(usbPort.Record().openDescriptors, 1u) << "the device was opened once";
}

TEST_F(SharedDevice, AClientLinkDropsWhenItsServerGoes) {
    linkSpec spec{};
    spec.type = AETHER;
    spec.ip.ipAddress = interfaceAddress;
    spec.ip.ipPort = port;
    Link link(spec, "client");
    ASSERT_EQ(link.connect(), aErrNone);
    // Destroying the server's link makes the client link drop; awaitDisconnect waits for a drop
    // past the current count, for up to 5000.
    aLink_Destroy(&clientId);
    EXPECT_TRUE(link.awaitDisconnect(link.dropCount(), 5000));
    link.disconnect();
    // After the drop nothing listens on the port, so connecting again fails.
    EXPECT_EQ(link.connect(), aErrConnection) << "nobody listens there any more";
}

TEST_F(NetworkSharedDeviceAndSpare, ABeaconSearchWhoseCallbackStartsAServerGoesOn) {
    EXPECT_EQ(aDiscovery_EnumerateModules(AETHER, _serveTheSpareOnAWorker, this, NetnsAddress()), 1);
    EXPECT_NE(spareId, 0u) << "the spare was served while the search was under way";
    // The spare is held by the server the callback opened, so opening it by USB gives 0.
    EXPECT_EQ(aLink_CreateUSB(SPARE_SERIAL), 0u) << "the spare is its server's";
}
