#include "NetnsRig.h"
#include "SimDevice.h"
#include "SimUsbBus.h"
#include "UsbHost.h"

#include <gtest/gtest.h>

// A case that discovers over USB and the network at once runs in the rig's namespace and under the
// preload both.
TEST(SimUsbInNamespace, RunsInsideTheRigNamespaceWithTheBus) {
    EXPECT_TRUE(qvtest::InRigNamespace());
    qvsim::SimDevice device;
    qvsim::SimUsbBus bus;
    bus.Plug(device);
    qvtest::UsbHost host;
    EXPECT_EQ(host.Devices(), (std::vector<qvtest::UsbFound>{{2, 13, "1A2B3C4D"}}));
}
