// One updater command for the whole fleet: sixteen devices on the network, on the USB bus and behind a
// router, each updated as it would be alone, side by side; each line a device said carries its serial
// number, and the run ends with a summary of every device.

#include "FleetRig.h"
#include "JsonErrorText.h"
#include "TextLines.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

using namespace qvtest;

namespace {

using Json = nlohmann::json;

// Rounds of the repeated case: QV_FLEET_REPEATS, or two.
unsigned _repeats() {
    const char* text = std::getenv("QV_FLEET_REPEATS");
    if (text == nullptr)
        return 2;
    char* end = nullptr;
    const unsigned long rounds = std::strtoul(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0' || rounds == 0 || rounds > 1000) {
        ADD_FAILURE() << "QV_FLEET_REPEATS must be a number of rounds from 1 to 1000, not \"" << text << "\"";
        return 0;
    }
    return unsigned(rounds);
}

std::vector<std::string> _words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

std::string _prefix(uint32_t serial) {
    return "[" + Hex(serial) + "] ";
}

// The summary at the end of standard output: the rows after its header, by the serial number each names.
class Summary {
public:
    explicit Summary(const std::string& out) {
        const std::vector<std::string> lines = TextLines(out);
        size_t header = lines.size();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].starts_with("Serial"))
                header = i;
        static const std::regex SERIAL("[0-9A-F]{8}");
        for (size_t i = header + 1; i < lines.size(); ++i) {
            std::set<std::string> named;
            for (const std::string& word : _words(lines[i]))
                if (std::regex_match(word, SERIAL))
                    named.insert(word);
            for (const std::string& serial : named)
                rows_[serial].push_back(lines[i]);
        }
        found_ = header < lines.size();
    }

    // The member's one row holds these words in this order (other words may stand between them).
    ::testing::AssertionResult Says(const FleetMember& member, const std::vector<std::string>& words) const {
        if (!found_)
            return ::testing::AssertionFailure() << "no summary header (a line starting \"Serial\")";
        auto row = rows_.find(Hex(member.serial));
        if (row == rows_.end() || row->second.size() != 1)
            return ::testing::AssertionFailure() << (row == rows_.end() ? 0 : row->second.size())
                                                 << " summary rows for " << Hex(member.serial);
        const std::vector<std::string> said = _words(row->second.front());
        auto at = said.begin();
        for (const std::string& word : words) {
            at = std::find(at, said.end(), word);
            if (at == said.end())
                return ::testing::AssertionFailure()
                       << "the row \"" << row->second.front() << "\" lacks \"" << word << "\" in its place";
            ++at;
        }
        return ::testing::AssertionSuccess();
    }

    std::string Row(const FleetMember& member) const {
        auto row = rows_.find(Hex(member.serial));
        return row == rows_.end() ? "" : row->second.front();
    }

private:
    bool found_ = false;
    std::map<std::string, std::vector<std::string>> rows_;
};

// Every line is one device's or no device's: a serial-number prefix stands only at the start of a line
// (a message may name a device in brackets, after a space, but a line glued to another's end would show
// its prefix straight after that line's last character), and every line of a transfer has one.
::testing::AssertionResult _whole_lines(const std::string& text, const std::set<uint32_t>& serials) {
    static const std::regex PREFIX("\\[([0-9A-F]{8})\\] ");
    static const std::regex GLUED("[^ ]\\[[0-9A-F]{8}\\] ");
    for (const std::string& line : TextLines(text)) {
        std::smatch match;
        if (std::regex_search(line, match, GLUED))
            return ::testing::AssertionFailure() << "a prefix in the middle of \"" << line << "\"";
        const bool prefixed = std::regex_search(line, match, PREFIX, std::regex_constants::match_continuous);
        if (prefixed && !serials.count(std::stoul(match[1], nullptr, 16)))
            return ::testing::AssertionFailure() << "a line of a device not asked for: \"" << line << "\"";
        const bool transfer = line.find("Transferring") != std::string::npos ||
                              line.find("Updating firmware with build") != std::string::npos;
        if (transfer && !prefixed)
            return ::testing::AssertionFailure()
                   << "a device's line without its serial number: \"" << line << "\"";
    }
    return ::testing::AssertionSuccess();
}

// The member's own lines hold these lines in this order.
::testing::AssertionResult _said_in_order(const std::string& text, const FleetMember& member,
                                          const std::vector<std::string>& expected) {
    auto next = expected.begin();
    for (const std::string& line : TextLines(text))
        if (next != expected.end() && line == _prefix(member.serial) + *next)
            ++next;
    if (next == expected.end())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << Hex(member.serial) << " did not say \"" << *next << "\" in its place";
}

std::vector<std::string> _transfer_lines(uint32_t build) {
    return {"Updating firmware with build: " + std::to_string(build),
            "Transferring firmware block 1 of 2, 3004 bytes",
            "Transferring firmware block 2 of 2, 704 bytes"};
}

} // namespace

// Round after round, each with fresh builds: every device ends holding its own build of the round, byte
// for byte, once.
TEST_F(FleetRig, OneCommandUpdatesEveryDeviceRoundAfterRound) {
    const std::vector<uint32_t> serials = fleet.Serials();
    const std::set<uint32_t> named(serials.begin(), serials.end());
    Builds from;
    for (uint32_t serial : serials)
        from[serial] = FleetDevices::FIRST_BUILD;
    const unsigned rounds = _repeats();
    for (unsigned round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Builds builds = OfferRound(round);
        const ProcessResult run = UpdateFleet();
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(_whole_lines(run.out, named)) << run.out;
        EXPECT_TRUE(_whole_lines(run.err, named)) << run.err;
        const Summary summary(run.out);
        for (const FleetMember& member : fleet.Members()) {
            const uint32_t build = builds.at(member.serial);
            EXPECT_TRUE(Installed(member, build));
            EXPECT_EQ(member.upgrade->Events().reboots, round) << Hex(member.serial);
            EXPECT_TRUE(_said_in_order(run.out, member, _transfer_lines(build))) << run.out;
            EXPECT_TRUE(summary.Says(
                member, {Hex(member.serial), member.model, FleetWay_Transport(member.way),
                         std::to_string(from.at(member.serial)), std::to_string(build), "updated"}))
                << run.out;
        }
        EXPECT_TRUE(fleet.RouterUpgrade().Flash().Segments().empty()) << "the router itself is left alone";
        from = builds;
    }
}

// A device gone in the middle of its firmware fails alone, named in the summary with its cause; the
// others are updated and recorded.
class FleetDeviceGone : public FleetRig {
protected:
    void ExpectFailsAlone(const FleetMember& gone) {
        const Builds builds = OfferRound(1);
        // Its answers come slowly, so that it is still in the middle of its firmware when it goes.
        gone.device->Faults().SetReplyDelay(std::chrono::milliseconds(10));
        std::atomic<bool> ended = false;
        std::thread vanish([&] {
            if (gone.device->WaitFor([&](const qvsim::SimRecord& r) { return ended || FirmwareBegun(r); },
                                     std::chrono::minutes(2)) &&
                !ended)
                fleet.Vanish(gone);
        });
        const ProcessResult run = UpdateFleet();
        ended = true;
        // A run that ended before the firmware began leaves the thread waiting: a change of the record
        // wakes it.
        gone.device->ClearRecord();
        vanish.join();

        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(gone.upgrade->Events().reboots, 0u);
        EXPECT_EQ(Settings(gone.serial).find("LATEST_TRANSFER"), std::string::npos) << Settings(gone.serial);
        const Summary summary(run.out);
        EXPECT_TRUE(summary.Says(gone, {Hex(gone.serial), gone.model, FleetWay_Transport(gone.way),
                                        std::to_string(FleetDevices::FIRST_BUILD),
                                        std::to_string(builds.at(gone.serial)), "failed"}))
            << run.out;
        EXPECT_NE(summary.Row(gone).find("connection to the device lost"), std::string::npos) << run.out;
        bool named = false;
        for (const std::string& line : TextLines(run.err))
            named = named || line.starts_with(_prefix(gone.serial) + "Failed to transfer firmware block");
        EXPECT_TRUE(named) << run.err;
        for (const FleetMember& member : fleet.Members()) {
            if (member.serial == gone.serial)
                continue;
            EXPECT_TRUE(Installed(member, builds.at(member.serial)));
            EXPECT_TRUE(summary.Says(member, {Hex(member.serial), "updated"})) << run.out;
        }
    }
};

TEST_F(FleetDeviceGone, ATcpipDeviceWhoseServerStops) {
    ExpectFailsAlone(fleet.First(FleetWay::TCPIP));
}

TEST_F(FleetDeviceGone, AUsbDeviceUnplugged) {
    ExpectFailsAlone(fleet.First(FleetWay::USB));
}

// A device already running the build it would get is left alone: not one packet for its upgrade entity.
// A build named installs on every device, on those already running it too.
TEST_F(FleetRig, ADeviceRunningItsBuildIsSkippedUnlessABuildIsNamed) {
    const std::vector<const FleetMember*> current = {
        &fleet.First(FleetWay::TCPIP), &fleet.First(FleetWay::USB), &fleet.First(FleetWay::ROUTED)};
    const Builds builds = OfferRound(1);
    for (const FleetMember* member : current)
        fleet.SetRunningBuild(*member, builds.at(member->serial));

    const ProcessResult run = UpdateFleet();
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const Summary summary(run.out);
    for (const FleetMember& member : fleet.Members()) {
        const std::string build = std::to_string(builds.at(member.serial));
        if (std::find(current.begin(), current.end(), &member) != current.end()) {
            EXPECT_TRUE(Untouched(member));
            EXPECT_TRUE(summary.Says(member, {Hex(member.serial), member.model, build, build, "skipped"}))
                << run.out;
        } else {
            EXPECT_TRUE(Installed(member, builds.at(member.serial)));
            EXPECT_TRUE(summary.Says(member, {Hex(member.serial), "updated"})) << run.out;
        }
    }

    constexpr uint32_t NAMED = 900;
    std::vector<uint32_t> serials;
    for (const FleetMember* member : current) {
        Offer(*member, NAMED);
        fleet.SetRunningBuild(*member, NAMED);
        serials.push_back(member->serial);
    }
    const ProcessResult again = UpdateFleet({"-b", std::to_string(NAMED)}, serials);
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    const Summary named(again.out);
    for (const FleetMember* member : current) {
        EXPECT_TRUE(Installed(*member, NAMED));
        EXPECT_EQ(member->upgrade->Events().reboots, 1u) << Hex(member->serial);
        EXPECT_TRUE(named.Says(*member, {Hex(member->serial), "900", "900", "updated"})) << again.out;
    }
}

// --json: the document's update member holds an object for every device, with the error of the one that
// failed, and the counts.
TEST_F(FleetRig, JsonHoldsAnObjectForEveryDeviceAndTheCounts) {
    const FleetMember& skipped = fleet.First(FleetWay::USB);
    // A module behind the router that no build is known for, neither on the server nor in the store.
    const FleetMember& failed = fleet.First(FleetWay::ROUTED);
    std::vector<uint32_t> offered;
    for (uint32_t serial : fleet.Serials())
        if (serial != failed.serial)
            offered.push_back(serial);
    const Builds builds = OfferRound(1, offered);
    fleet.SetRunningBuild(skipped, builds.at(skipped.serial));

    const ProcessResult run = UpdateFleet({"--json"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const Json document = Json::parse(run.out, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << "standard output is not a JSON document:\n" << run.out;
    const Json update = document.value("update", Json::object());
    EXPECT_EQ(update.value("ok", true), false) << update;
    const Json counts = update.value("summary", Json::object());
    for (const auto& [result, count] : {std::pair{"updated", 14}, {"skipped", 1}, {"failed", 1}})
        EXPECT_EQ(counts.value(result, -1), count) << result << " in " << counts;
    const Json devices = update.value("devices", Json::array());
    ASSERT_EQ(devices.size(), FleetDevices::COUNT) << update;
    std::set<std::string> seen;
    for (const Json& device : devices) {
        const std::string serial = device.value("serial", "");
        SCOPED_TRACE(serial);
        EXPECT_TRUE(seen.insert(serial).second) << "twice";
        const FleetMember& member = fleet.Member(std::stoul(serial, nullptr, 16));
        EXPECT_EQ(device.value("model", ""), member.model);
        EXPECT_EQ(device.value("transport", ""), FleetWay_Transport(member.way));
        const std::string result = &member == &skipped  ? "skipped"
                                   : &member == &failed ? "failed"
                                                        : "updated";
        EXPECT_EQ(device.value("result", ""), result) << device;
        EXPECT_EQ(device.value("ok", false), result != "failed") << device;
        EXPECT_EQ(device.contains("error"), result == "failed") << device;
        if (result == "failed") {
            const Json error = device.value("error", Json::object());
            EXPECT_EQ(JsonErrorText(error), "Could not find valid build for this device.") << error;
            EXPECT_EQ(error.value("device", ""), serial) << error;
            EXPECT_NE(error.value("code", ""), "") << error;
            EXPECT_TRUE(Untouched(member));
            continue;
        }
        const uint32_t build = builds.at(member.serial);
        EXPECT_EQ(device.value("build", 0u), build) << device;
        EXPECT_EQ(device.value("fromBuild", 0u), result == "skipped" ? build : FleetDevices::FIRST_BUILD)
            << device;
        EXPECT_TRUE(result == "skipped" ? Untouched(member) : Installed(member, build));
    }
}
