// main() of the test executables whose cases run on the emulated USB bus (qv_add_usb_test). A run
// re-executes itself under umockdev's preload, so that a case's own libusb calls, the bus it plugs
// devices into, and the children it starts all meet in the case's emulated tree. Built with
// QV_USB_NETNS true, a run first enters a private network namespace of the rig, for cases that also
// discover. Listing the cases runs no test code and stays put.

#include "NetnsRig.h"
#include "SimUsbRig.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (!qvtest::ListingTests(argc, argv)) {
        if (QV_USB_NETNS && !qvtest::InRigNamespace()) {
            return qvtest::ReexecuteInRig(argc, argv);
        }
        if (!qvsim::SimUsb_EnterRig(argv)) {
            return qvsim::SIM_USB_UNAVAILABLE;
        }
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
