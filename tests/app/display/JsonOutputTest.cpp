#include "JsonDisplay.h"
#include "JsonPrinters.h"
#include "RecordingDisplay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using updater_detail::_json_builds;
using updater_detail::_json_device_list;
using updater_detail::_json_failure;
using updater_detail::_json_times;

// Standard output belongs to the document: messages of both levels reach the console as errors, bars
// and spinners not at all, and the first error of a command is kept for its entry.
TEST(JsonDisplayTest, EverythingButTheDocumentGoesToStandardError) {
    RecordingDisplay console;
    JsonDisplay display(console);
    display.message(UpdaterDisplayInterface::INFO, "Retrieving build %u", 120u);
    display.update_spinner(true, "Downloading");
    display.update_progress(0.5, nullptr);
    display.display_progress(false);
    display.message(UpdaterDisplayInterface::ERROR, "Download failed%s", " (HTTP status 500)");
    display.message(UpdaterDisplayInterface::ERROR, "Failed to retrieve a valid BIRD file");

    EXPECT_TRUE(console.infos.empty());
    EXPECT_EQ(console.errors,
              (std::vector<std::string>{"Retrieving build 120", "Download failed (HTTP status 500)",
                                        "Failed to retrieve a valid BIRD file"}));
    EXPECT_TRUE(console.spinner.empty() && console.progress.empty() && console.bars.empty());
    std::optional<FailureRecord> error = display.TakeError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "Download failed (HTTP status 500)");
    EXPECT_EQ(error->code, aErrUnknown) << "a message alone has no code";
    EXPECT_FALSE(display.TakeError()) << "an error belongs to one command only";
}

// A failure keeps its parts apart for the document, with the step and device of the thread that reported
// it; the console reads it as one line. A failure comes before the messages that follow from it.
TEST(JsonDisplayTest, AFailureIsKeptWholeWithItsStepAndDevice) {
    RecordingDisplay console;
    JsonDisplay display(console);
    {
        FailureStep step("download", 0x1A2B3C4D);
        step.Enter("firmware");
        display.failure(aErrConnection, "Failed to transfer firmware block 1 of 2",
                        "connection to the device lost");
        display.message(UpdaterDisplayInterface::ERROR, "Update failed");
    }
    EXPECT_EQ(console.errors,
              (std::vector<std::string>{"Failed to transfer firmware block 1 of 2 (connection to "
                                        "the device lost)",
                                        "Update failed"}));
    const std::optional<FailureRecord> error = display.TakeError();
    ASSERT_TRUE(error);
    EXPECT_EQ(_json_failure(*error), Json::parse(R"({"code": "aErrConnection",
        "message": "Failed to transfer firmware block 1 of 2", "cause": "connection to the device lost",
        "device": "1A2B3C4D", "step": "firmware"})"));
    display.failure(aErrParse, "Download failed", "bad answer: empty");
    EXPECT_EQ(_json_failure(*display.TakeError()).dump(),
              R"({"code":"aErrParse","message":"Download failed","cause":"bad answer: empty"})")
        << "outside a step, no step nor device";
}

// Devices read side by side report their failures from their own threads: every message reaches the
// console whole, and the first error kept is one of them.
TEST(JsonDisplayTest, ErrorsFromSeveralThreadsAreKeptAndPassedOnOneAtATime) {
    constexpr int THREADS = 8;
    constexpr int ERRORS_EACH = 50;
    RecordingDisplay console;
    JsonDisplay display(console);
    std::vector<std::thread> reporters;
    for (int t = 0; t < THREADS; ++t)
        reporters.emplace_back([&display, t] {
            for (int i = 0; i < ERRORS_EACH; ++i)
                display.message(UpdaterDisplayInterface::ERROR, "Device %d failed", t);
        });
    for (std::thread& reporter : reporters)
        reporter.join();

    EXPECT_EQ(console.errors.size(), static_cast<size_t>(THREADS * ERRORS_EACH));
    EXPECT_EQ(display.TakeError().value().message.rfind("Device ", 0), 0u);
}

DeviceInfo _device(linkType type, uint32_t serial, uint32_t error) {
    DeviceInfo device;
    device.type = type;
    device.serialNumber = serial;
    device.moduleAddress = 6;
    device.routerAddress = 0x1E;
    device.model = 13;
    device.versionMajor = 2;
    device.versionMinor = 10;
    device.versionPatch = 100000;
    device.buildNumber = 4294967295u;
    device.deviceName = "bench \"hub\"";
    device.error = error;
    if (type == TCPIP) {
        device.ip.ipAddress = inet_addr("10.0.0.5");
        device.ip.ipPort = 9001;
    }
    return device;
}

// The rows of the table in its order, with the same choice per device: a device on USB that could not be
// read shows its error alone, a network device everything that could be read.
TEST(JsonPrintersTest, DevicesCarryWhatTheirTableRowsShow) {
    Json list = _json_device_list(
        {_device(USB, 0x1A2B3C4D, 0), _device(USB, 0x0000ABCD, 5), _device(TCPIP, 0x40F5849A, 18)}, INVALID);
    Json expected = Json::parse(R"({"transport": "Unknown", "devices": [
        {"serial": "0000ABCD", "serialNumber": 43981, "transport": "USB", "error": 5},
        {"serial": "1A2B3C4D", "serialNumber": 439041101, "transport": "USB", "error": 0, "moduleAddress": 6,
         "routerAddress": 30, "model": "USBSwitch", "modelNumber": 13, "version": "2.10.100000",
         "versionMajor": 2, "versionMinor": 10, "versionPatch": 100000, "build": 4294967295,
         "name": "bench \"hub\""},
        {"serial": "40F5849A", "serialNumber": 1089832090, "transport": "TCPIP", "error": 18, "moduleAddress": 6,
         "routerAddress": 30, "model": "USBSwitch", "modelNumber": 13, "version": "2.10.100000",
         "versionMajor": 2, "versionMinor": 10, "versionPatch": 100000, "build": 4294967295,
         "address": "10.0.0.5", "port": 9001, "name": "bench \"hub\""}]})");
    EXPECT_EQ(list, expected) << list.dump(2);
    EXPECT_EQ(_json_device_list({}, USB).dump(), R"({"transport":"USB","devices":[]})");
}

// Highest version first as in the table; names that are no 32-bit build number stay texts.
TEST(JsonPrintersTest, BuildsAreNumbersInTheTablesOrder) {
    Json list = _json_builds({{"4567", "1.2.3"}, {"4600", "1.10.0"}, {"notes", ""}, {"4294967296", "0.0.1"}},
                             0x0000BEEF);
    Json expected = Json::parse(R"({"serial": "0000BEEF", "serialNumber": 48879, "builds": [
        {"build": 4600, "version": "1.10.0"}, {"build": 4567, "version": "1.2.3"},
        {"build": "4294967296", "version": "0.0.1"}, {"build": "notes", "version": ""}]})");
    EXPECT_EQ(list, expected) << list.dump(2);
}

TEST(JsonPrintersTest, TimesAreUtcToTheMillisecond) {
    std::chrono::system_clock::time_point started{std::chrono::milliseconds(1700000000007)};
    Json times = _json_times(started, started + std::chrono::milliseconds(2500));
    EXPECT_EQ(times,
              Json::parse(R"({"started": "2023-11-14T22:13:20.007Z", "finished": "2023-11-14T22:13:22.507Z",
                                     "seconds": 2.5})"));
}

} // namespace
