// Children under the emulated USB bus: a process started from a case finds the case's devices, and
// qv-sim-usb serves devices to the command it runs.

#include "RunProcess.h"
#include "SimDevice.h"
#include "SimUsbBus.h"
#include "SimUsbRig.h"

#include <gtest/gtest.h>

using namespace qvsim;

namespace {

const std::string PROBE = QV_BINARY_DIR "/bin/qv-usb-probe";
const std::string PROGRAM = QV_BINARY_DIR "/bin/qv-sim-usb";

} // namespace

TEST(SimUsbChild, FindsTheDevicesOfTheBusItsParentMade) {
    SimDevice device;
    SimUsbBus bus;
    bus.Plug(device);
    // The child inherits the preload and UMOCKDEV_DIR; its descriptor strings cross between processes.
    ProcessResult probe = RunProcess(PROBE, {});
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.out, "002 3a7c:000d 1A2B3C4D\n");
}

TEST(SimUsbProgram, ServesItsDevicesToTheCommandAndEndsWithItsStatus) {
    ProcessResult listed =
        RunProcess(PROGRAM, {"--serial", "1A2B3C4D", "--serial", "0BADF00D:5", "--", PROBE});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "003 3a7c:0005 0BADF00D\n002 3a7c:000d 1A2B3C4D\n");

    ProcessResult node = RunProcess(
        PROGRAM, {"--node", "0BADF00D", "--", "sh", "-c", "test -c /dev/quorvanta.0BADF00D && exit 3"});
    EXPECT_EQ(node.status, 3) << node.err;
}

TEST(SimUsbProgram, SaysWhyItCannotServe) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string message;
    };
    for (const Case& c :
         {Case{{"QV_USB_PRELOAD=/nonexistent/libqv-absent.so", PROGRAM, "--serial", "1", "--", "true"},
               SIM_USB_UNAVAILABLE,
               "USB cannot be emulated here"},
          Case{{PROGRAM, "--serial", "1A2B3C4D"}, 2, "no command"},
          Case{{PROGRAM, "--", "true"}, 2, "no device"},
          Case{{PROGRAM, "--serial", "XYZ", "--", "true"}, 2, "bad option"}}) {
        ProcessResult result = RunProcess("/usr/bin/env", c.arguments);
        EXPECT_EQ(result.status, c.status) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}
