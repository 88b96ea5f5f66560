// After its reboot a device counts as updated only once it says it runs the installed build.

#include "JsonErrorText.h"
#include "UpdateRig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace qvtest;

namespace {

// The information command, which carries the build query.
constexpr uint8_t INFORMATION_COMMAND = 73;

} // namespace

// The device does not answer the first question after its reboot: it is asked again, and the update
// succeeds with a note instead of failing.
TEST_F(UpdateRig, ADeviceSlowToAnswerAfterItsRebootIsUpdatedWithANote) {
    MakeBird(120).Write(StoreFile(120));
    upgrade->OnReboot(
        [this](const qvsim::SimFlash&) { network.device.Faults().DropRepliesTo(INFORMATION_COMMAND, 1); });
    ProcessResult run = Update({"-b", "120"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Module [1A2B3C4D] came back after "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" sec, running build 120\n"), std::string::npos) << run.out;
    EXPECT_NE(Settings().find("LATEST_TRANSFER=120.bird"), std::string::npos) << Settings();
}

// The device restarts into the firmware it had: the update fails naming both builds, and nothing is
// recorded as installed.
TEST_F(UpdateRig, ADeviceThatKeepsItsOldFirmwareFailsNamingBothBuilds) {
    MakeBird(120).Write(StoreFile(120));
    qvsim::SimUpgradeSettings settings = UpgradeSettings();
    settings.firmwareKeepsBuild = false;
    upgrade->SetSettings(settings);
    ProcessResult run = Update({"--json", "-b", "120"});
    EXPECT_EQ(run.status, 1) << run.err;
    const nlohmann::json error = nlohmann::json::parse(run.out)["update"]["error"];
    EXPECT_EQ(JsonErrorText(error), "Module [1A2B3C4D] runs build 100 after its update, not build 120 (the "
                                    "firmware was written, but the device did not start it; run the same "
                                    "command again)");
    EXPECT_EQ(error["code"], "aErrVersion");
    EXPECT_EQ(error["step"], "confirm");
    EXPECT_EQ(Settings().find("LATEST_TRANSFER"), std::string::npos) << Settings();
}
