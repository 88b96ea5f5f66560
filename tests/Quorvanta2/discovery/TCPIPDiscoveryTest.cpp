/*
 * Runs TCP/IP discovery against simulated devices answering on the rig's namespace interface.
 * NetworkDevice pairs a SimDevice with a responder that claims a TCP port, and Offers records
 * every linkSpec the callback sees, answering with its take and goOn choices. The fixture shortens
 * the search windows for each test. Cases cover single and several devices, searches at once,
 * stopping and declining, lookup by serial number, the interface list, the loopback-only fallback
 * and a flooded reply port.
 */
#include "NetnsRig.h"
#include "ScaledPauses.h"
#include "SimDevice.h"
#include "SimDiscoveryResponder.h"
#include "discover.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A simulated device on the network, answering discovery for the TCP port it claims.
struct NetworkDevice {
    NetworkDevice(uint32_t serialNumber, uint8_t moduleAddress, uint8_t model, uint16_t tcpPort,
                  const char* interfaceAddress = qvtest::NETNS_ADDRESS_TEXT)
        : device(Identity(serialNumber, moduleAddress, model)), responder(device, tcpPort, interfaceAddress) {
    }

    static qvsim::SimIdentity Identity(uint32_t serialNumber, uint8_t moduleAddress, uint8_t model) {
        qvsim::SimIdentity identity;
        identity.serialNumber = serialNumber;
        identity.moduleAddress = moduleAddress;
        identity.model = model;
        return identity;
    }

    // Declared before responder, so the device is built first and destroyed last, outliving the
    // responder that uses it.
    qvsim::SimDevice device;
    qvsim::SimDiscoveryResponder responder;
};

// What a callback saw, and how it answers: take every device or none, go on or stop at the first.
struct Offers {
    bool take = true;
    bool goOn = true;
    std::vector<linkSpec> seen;

    // Records every offer before deciding; returning 0 asks the search to stop.
    static uint8_t Callback(const linkSpec* spec, bool* take, void* reference) {
        Offers* offers = static_cast<Offers*>(reference);
        offers->seen.push_back(*spec);
        *take = offers->take;
        return offers->goOn ? 1 : 0;
    }

    std::set<uint32_t> SerialNumbers() const {
        std::set<uint32_t> serialNumbers;
        for (const linkSpec& spec : seen) {
            serialNumbers.insert(spec.serialNumber);
        }
        return serialNumbers;
    }
};

// Every search listens out its quiet time, so the windows are shortened.
struct TCPIPDiscovery : ::testing::Test {
    qvtest::ScaledPauses windows{qvtest::WINDOWS_TENTH};
};

} // namespace

// A device answering directly reports itself as its own router: same serial number and module
// address in both fields.
TEST_F(TCPIPDiscovery, OneDeviceIsOfferedWithWhatItReplied) {
    NetworkDevice one(0x40F5849A, 4, 17, 36895);
    Offers offers;
    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, Offers::Callback, &offers, 0), 1);

    ASSERT_EQ(offers.seen.size(), 1u);
    const linkSpec& spec = offers.seen[0];
    EXPECT_EQ(spec.type, TCPIP);
    EXPECT_EQ(spec.serialNumber, 0x40F5849Au);
    EXPECT_EQ(spec.routerSerialNumber, 0x40F5849Au);
    EXPECT_EQ(spec.moduleAddress, 4u);
    EXPECT_EQ(spec.routerAddress, 4u);
    EXPECT_EQ(spec.model, 17u);
    EXPECT_EQ(spec.ip.ipAddress, qvtest::NetnsAddress());
    EXPECT_EQ(spec.ip.ipPort, 36895u);
    // One search sends exactly one request here.
    EXPECT_EQ(one.responder.RequestsAnswered(), 1u);
}

TEST_F(TCPIPDiscovery, EveryDeviceIsOfferedOnce) {
    NetworkDevice first(0x1A2B3C4D, 2, 13, 4001);
    NetworkDevice second(0x0BADCAFE, 6, 17, 4002);
    Offers offers;
    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, Offers::Callback, &offers, 0), 2);
    EXPECT_EQ(offers.seen.size(), 2u);
    EXPECT_EQ(offers.SerialNumbers(), (std::set<uint32_t>{0x1A2B3C4D, 0x0BADCAFE}));
}

// Replies come to one port: searches of one process at once (devices updated side by side each looking
// for theirs) must each hear every device rather than take each other's replies.
TEST_F(TCPIPDiscovery, SearchesAtOnceEachHearEveryDevice) {
    NetworkDevice first(0x1A2B3C4D, 2, 13, 4001);
    NetworkDevice second(0x0BADCAFE, 6, 17, 4002);
    constexpr size_t SEARCHES = 4;
    // Sized before the threads start, so each thread's reference to its own element stays valid.
    std::vector<Offers> offers(SEARCHES);
    std::vector<std::thread> searches;
    for (Offers& each : offers)
        searches.emplace_back([&each] { aDiscovery_EnumerateModules(TCPIP, Offers::Callback, &each, 0); });
    for (std::thread& search : searches)
        search.join();
    for (const Offers& each : offers) {
        EXPECT_EQ(each.SerialNumbers(), (std::set<uint32_t>{0x1A2B3C4D, 0x0BADCAFE}));
        // Two offers for two devices also rules out hearing one device twice.
        EXPECT_EQ(each.seen.size(), 2u) << "each device once";
    }
}

TEST_F(TCPIPDiscovery, CallbackThatStopsEndsTheSearch) {
    NetworkDevice first(0x1A2B3C4D, 2, 13, 4001);
    NetworkDevice second(0x0BADCAFE, 6, 17, 4002);
    for (bool take : {true, false}) {
        SCOPED_TRACE(take ? "taken" : "declined");
        Offers offers;
        offers.take = take;
        offers.goOn = false;
        // With goOn false only the first device is offered; the count is 1 if it was taken and 0
        // if declined.
        EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, Offers::Callback, &offers, 0), take ? 1 : 0);
        EXPECT_EQ(offers.seen.size(), 1u);
    }
}

TEST_F(TCPIPDiscovery, DeclinedDevicesAreNotCounted) {
    NetworkDevice first(0x1A2B3C4D, 2, 13, 4001);
    NetworkDevice second(0x0BADCAFE, 6, 17, 4002);
    Offers offers;
    offers.take = false;
    // Declined devices are still offered, both of them.
    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, Offers::Callback, &offers, 0), 0);
    EXPECT_EQ(offers.seen.size(), 2u);
}

TEST_F(TCPIPDiscovery, NoDeviceNoOffer) {
    Offers offers;
    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, Offers::Callback, &offers, 0), 0);
    EXPECT_TRUE(offers.seen.empty());
    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, nullptr, nullptr, 0), 0);
}

TEST_F(TCPIPDiscovery, FindModuleHitAndMiss) {
    NetworkDevice first(0x1A2B3C4D, 2, 13, 4001);
    NetworkDevice second(0x0BADCAFE, 6, 17, 4002);

    linkSpec* found = aDiscovery_FindModule(TCPIP, 0x0BADCAFE, 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->type, TCPIP);
    EXPECT_EQ(found->serialNumber, 0x0BADCAFEu);
    EXPECT_EQ(found->moduleAddress, 6u);
    EXPECT_EQ(found->ip.ipPort, 4002u);
    // The found specifier is released through aLinkSpec_Destroy.
    EXPECT_EQ(aLinkSpec_Destroy(&found), aErrNone);

    EXPECT_EQ(aDiscovery_FindModule(TCPIP, 0x12345678, 0), nullptr);
}

TEST_F(TCPIPDiscovery, FindFirstModuleSkipsSerialNumberZero) {
    NetworkDevice unnamed(0, 2, 13, 4001);
    NetworkDevice named(0x1A2B3C4D, 6, 17, 4002);
    // The device with serial number 0 is passed over whichever reply comes first.
    linkSpec* found = aDiscovery_FindFirstModule(TCPIP, 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->serialNumber, 0x1A2B3C4Du);
    aLinkSpec_Destroy(&found);
}

TEST(DiscoveryInterfaces, ListsTheNetworkInterfacesButNotLoopback) {
    uint32_t addresses[4] = {};
    // Four slots get one address, the namespace's; zero slots or a null array give 0.
    ASSERT_EQ(aDiscovery_GetIPv4Interfaces(addresses, 4), 1);
    EXPECT_EQ(addresses[0], qvtest::NetnsAddress());
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(addresses, 0), 0);
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(nullptr, 4), 0);
}

// Takes the veth's address away and routes multicast through lo, so only loopback is left to send on;
// puts the rig's namespace back afterwards for the cases that follow in the same run.
struct LoopbackOnly {
    // made is true only when both commands succeed; the destructor uses ; so each restoring step
    // runs even if the other fails.
    LoopbackOnly() : made(std::system("ip addr flush dev qvv0 && ip route add 224.0.0.0/4 dev lo") == 0) {}
    ~LoopbackOnly() {
        [[maybe_unused]] int status =
            std::system("ip route del 224.0.0.0/4 dev lo; ip addr add 198.18.0.1/24 dev qvv0");
    }
    bool made;
};

// With no interface but loopback, the one request goes out of the default interface.
TEST_F(TCPIPDiscovery, OnlyLoopbackSendsOnTheDefaultInterface) {
    LoopbackOnly loopbackOnly;
    ASSERT_TRUE(loopbackOnly.made);
    uint32_t addresses[4];
    // Loopback is never listed, so no interface is left.
    ASSERT_EQ(aDiscovery_GetIPv4Interfaces(addresses, 4), 0);

    NetworkDevice local(0x1A2B3C4D, 2, 13, 4001, "127.0.0.1");
    Offers offers;
    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, Offers::Callback, &offers, 0), 1);
    ASSERT_EQ(offers.seen.size(), 1u);
    EXPECT_EQ(offers.seen[0].ip.ipAddress, inet_addr("127.0.0.1"));
    EXPECT_EQ(local.responder.RequestsAnswered(), 1u);
}

TEST_F(TCPIPDiscovery, APeerThatNeverFallsSilentCannotHoldTheSearch) {
    // Junk datagrams at the reply port far more often than the quiet time-out would ever expire.
    std::atomic<bool> flooding{true};
    // Sends 3 junk bytes to port 9889 on the namespace address every 10 ms until told to stop.
    std::thread flood([&flooding] {
        int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9889);
        to.sin_addr.s_addr = qvtest::NetnsAddress();
        const uint8_t junk[3] = {7, 7, 7};
        while (flooding) {
            sendto(fd, junk, sizeof(junk), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        close(fd);
    });
    Offers offers;
    // Run apart so that the test can bound its wait at 60 seconds.
    auto search = std::async(std::launch::async, [&offers] {
        return aDiscovery_EnumerateModules(TCPIP, Offers::Callback, &offers, 0);
    });
    bool ended = search.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // The flood is stopped and joined before any ASSERT can return, since a std::thread still
    // joinable at destruction ends the process.
    flooding = false;
    flood.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(search.get(), 0);
    EXPECT_TRUE(offers.seen.empty());
}
