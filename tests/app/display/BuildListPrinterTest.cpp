/*
 * Checks the build-list printer through a display that records each message: a title with the
 * device serial as eight uppercase hex digits, a column header, then one row per build with the
 * highest version first; an empty list gives one line instead.
 */
#include "ResultPrinters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using updater_detail::_display_builds;

// Progress and spinner calls are ignored, and errors get an "ERROR " prefix so that a message sent
// at the wrong level shows up in the compared lines.
class RecordingDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override { lines.push_back(text); }
    void error_message(const char* text) override { lines.push_back(std::string("ERROR ") + text); }
    std::vector<std::string> lines;
};

// Versions are ranked by number, not by text, so 1.10.0 comes before 1.2.3. Each column is cut or
// padded to 15 characters: "A-very-long-build-text" becomes "A-very-long-bui", and "100" gains 12
// spaces.
TEST(BuildListPrinterTest, PrintsBuildsHighestVersionFirstInFixedColumns) {
    RecordingDisplay display;
    _display_builds(
        display, {{"100", "1.2.3"}, {"101", "1.10.0"}, {"A-very-long-build-text", "2.0.0-with-a-long-tail"}},
        0x1A2B3C4D);
    std::vector<std::string> expected = {
        "Build List for device [1A2B3C4D]:\n", "Build          \tVersion        ",
        "A-very-long-bui\t2.0.0-with-a-lo",    "101            \t1.10.0         ",
        "100            \t1.2.3          ",
    };
    EXPECT_EQ(display.lines, expected);
}

TEST(BuildListPrinterTest, SaysSoWhenThereAreNoBuilds) {
    RecordingDisplay display;
    // 0xAB is zero-padded to 000000AB.
    _display_builds(display, {}, 0xAB);
    EXPECT_EQ(display.lines, std::vector<std::string>{"No builds found for device [000000AB]"});
}

} // namespace
