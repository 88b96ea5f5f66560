/*
 * Runs the updater binary with command lines that stop early, and compares status, standard output
 * and standard error with exact texts. The cases cover usage, bad options, store directory
 * problems, checking BIRD files and the parameter log. Most cases are run twice: plainly, then
 * through _json_run with --json in front. That run must keep the status and carry all the plain
 * run's output on standard error, in any line order. Standard output is then left to the JSON
 * document, whose error entries JsonErrorText turns back into the first error line of the plain
 * run.
 */
#include "BirdWriter.h"
#include "JsonErrorText.h"
#include "RunProcess.h"
#include "TempDirectory.h"
#include "UsageTexts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The binary must print exactly this line, date included.
const std::string VERSION_LINE = "Updater (Version: 2.11.4 Sep 23 2025)\n";
const std::string NOTICE = std::string(NOTICE_LINE) + "\n";

// USAGE_SHORT holds a "%s" for the program name; without one, find gives npos and replace throws
// std::out_of_range.
std::string _short_usage() {
    std::string text = USAGE_SHORT;
    return text.replace(text.find("%s"), 2, "Updater");
}

// Lines are compared as sorted sets so that order does not count; a final newline adds no empty
// line, and text after the last newline still counts as a line.
std::vector<std::string> _sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The run again with --json in front: the same status, and all that the table run printed now on
// standard error (a message of the scan may come before the version line there).
ProcessResult _json_run(std::vector<std::string> arguments, const ProcessResult& table) {
    arguments.insert(arguments.begin(), "--json");
    ProcessResult run = RunProcess(UPDATER_PATH, arguments);
    EXPECT_EQ(run.status, table.status);
    // Both of the plain run's streams are compared against the --json run's standard error alone.
    EXPECT_EQ(_sorted_lines(run.err), _sorted_lines(table.out + table.err));
    return run;
}

// One invocation and the exact status and streams it must produce.
struct RunCase {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
};

// Runs that stop before any store or server is touched.
TEST(CommandLine, UsageVersionAndBadOptions) {
    const std::string usage = _short_usage();
    // In these cases the plain run always prints the version line and notice on standard output,
    // and the reasons and usage on standard error. -h before -X stops the scan, so only the --help
    // case adds USAGE_EXTENDED. A malformed -X, or an unknown word, is reported but ends with
    // status 0. The 32-bit limits are checked exactly: 0x100000000 is 2^32, and 4294967414 is 2^32
    // + 118, which would become build 118 if cut to 32 bits. The serial is echoed without its
    // "0x".
    const RunCase cases[] = {
        {"no arguments", {}, 0, VERSION_LINE + NOTICE, usage},
        {"help stops the scan",
         {"-h", "-X", "1"},
         0,
         VERSION_LINE + NOTICE,
         usage + USAGE_PARAMETERS + USAGE_SAMPLES + USAGE_SEVERAL_DEVICES},
        {"mask then help",
         {"-X", "1", "--help"},
         0,
         VERSION_LINE + NOTICE,
         usage + USAGE_PARAMETERS + USAGE_EXTENDED + USAGE_SAMPLES + USAGE_SEVERAL_DEVICES},
        {"mask without a command", {"-X", "1"}, 0, VERSION_LINE + NOTICE, usage},
        {"bad serial",
         {"-d", "0xZZ", "-B"},
         1,
         VERSION_LINE + NOTICE,
         "Invalid serial number obtained from argument [ZZ]\n" + usage},
        {"serial zero",
         {"-G", "-d", "0"},
         1,
         VERSION_LINE + NOTICE,
         "Invalid serial number obtained from argument [0]\n" + usage},
        {"unhandled command", {"-Y"}, 1, VERSION_LINE + NOTICE, "Unhandled command: [-Y]\n" + usage},
        // Typos that would otherwise pick another device, or the latest build.
        {"nine-digit serial",
         {"-U", "-d", "11A2B3C4D"},
         1,
         VERSION_LINE + NOTICE,
         "Invalid serial number obtained from argument [11A2B3C4D]\n" + usage},
        {"router beyond 32 bits",
         {"-D", "-r", "0x100000000"},
         1,
         VERSION_LINE + NOTICE,
         "Invalid router serial number obtained from argument [100000000]\n" + usage},
        {"letter O for zero",
         {"-U", "-d", "1A2B3C4D", "-b", "12O"},
         1,
         VERSION_LINE + NOTICE,
         "Invalid build number obtained from argument [12O]\n" + usage},
        {"negative build",
         {"-U", "-d", "1A2B3C4D", "-b", "-5"},
         1,
         VERSION_LINE + NOTICE,
         "Invalid build number obtained from argument [-5]\n" + usage},
        {"build beyond 32 bits",
         {"-U", "-d", "1A2B3C4D", "-b", "4294967414"},
         1,
         VERSION_LINE + NOTICE,
         "Invalid build number obtained from argument [4294967414]\n" + usage},
        {"bad transport",
         {"-t", "tcpip", "-B"},
         1,
         VERSION_LINE + NOTICE,
         "Invalid transport type:[tcpip]\nMust be one of the following: USB, TCPIP, RECOVER\n" + usage},
        {"bad mask is not fatal",
         {"-X", "0x"},
         0,
         VERSION_LINE + NOTICE,
         "Invalid format for \"-X\" parameter, unprocessed characters [x]\n" + usage},
        {"unknown words are skipped and named",
         {"-Q", "stray", "-D=1"},
         0,
         VERSION_LINE + NOTICE,
         "Ignored [-Q]: no option is named so, nor only one begins so\n"
         "Ignored [stray]: no option before it takes a value\nIgnored [-D=1]: the option takes no value\n" +
             usage},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult run = RunProcess(UPDATER_PATH, c.arguments);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        // No command ran, so there is no document.
        EXPECT_EQ(_json_run(c.arguments, run).out, "");
    }
}

// Runs that create the store directory and then stop at a command's own checks.
TEST(CommandLine, StoreDirectoryAndMissingDevice) {
    TempDirectory temp;
    const std::string usage = _short_usage();
    // Unlike the other refusals, -G's message ends with a hint, not the usage text.
    const RunCase cases[] = {
        {"-I runs nothing", {"-I"}, 0, VERSION_LINE, ""},
        {"-B needs a device",
         {"-B"},
         1,
         VERSION_LINE,
         "Error must supply a serial number for the List Builds command\n" + usage},
        {"-L needs a device",
         {"-L"},
         1,
         VERSION_LINE,
         "Error must supply a serial number for the List Local Builds command\n" + usage},
        {"-J needs a device",
         {"-J"},
         1,
         VERSION_LINE,
         "Error must supply a serial number for the Get JWT command\n" + usage},
        {"-G needs a device",
         {"-G"},
         1,
         VERSION_LINE,
         "-G must specify a specific device via -d\n--help for usage information\n"},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = c.arguments;
        // The store is placed under the temporary directory, so each case creates it there.
        arguments.insert(arguments.end(), {"-i", temp.Path()});
        ProcessResult run = RunProcess(UPDATER_PATH, arguments);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        // The refused command's entry names the first error; -I, which runs nothing, has none.
        nlohmann::json document = nlohmann::json::parse(_json_run(arguments, run).out);
        // A refused command gives exactly one entry; -I, with status 0, gives an empty object.
        EXPECT_EQ(document.size(), c.status == 0 ? 0u : 1u) << document;
        for (const auto& [command, entry] : document.items()) {
            EXPECT_EQ(entry["ok"], false) << command;
            // The entry's error must match the plain run's first line of standard error.
            EXPECT_EQ(JsonErrorText(entry["error"]), c.err.substr(0, c.err.find('\n'))) << command;
        }
    }
    // The updater subdirectory exists even though every command but -I was refused, since the
    // store is made before the command checks.
    EXPECT_TRUE(std::filesystem::is_directory(temp / "updater"));
}

// A store that cannot be had says why; a path's bytes need not be UTF-8, and the document carries each
// byte that is not as U+FFFD, and parses.
TEST(CommandLine, StoreDirectoryThatCannotBeMade) {
    TempDirectory temp;
    // The UTF-8 encoding of U+FFFD, which the document uses in place of each byte that is not
    // valid UTF-8.
    const std::string REPLACED = "\xEF\xBF\xBD";
    // The bytes 0xFF and 0xFE are each invalid in UTF-8, so the name shows two replacement
    // characters.
    const std::string odd = temp / "file\xff\xfe";
    struct Case {
        std::string directory;
        std::string message;
        std::string shown; // the message as the document shows it
    };
    const std::string prefix = "Could not find updater directory at ";
    // An empty shown means the document carries the message unchanged; the first and second cases
    // fail because a plain file stands where a directory must be.
    const Case cases[] = {
        {temp / "file", prefix + (temp / "file") + "/updater (" + (temp / "file") + " is not a directory)",
         ""},
        {odd, prefix + odd + "/updater (" + odd + " is not a directory)",
         prefix + (temp / "file") + REPLACED + REPLACED + "/updater (" + (temp / "file") + REPLACED +
             REPLACED + " is not a directory)"},
        {"/proc/no-such-entry",
         prefix + "/proc/no-such-entry/updater (cannot make /proc/no-such-entry: No such file or directory)",
         ""},
    };
    WriteWholeFile(temp / "file", "not a directory");
    WriteWholeFile(odd, "not a directory");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory);
        // -I runs no command, so only opening the store can fail.
        ProcessResult run = RunProcess(UPDATER_PATH, {"-I", "-i", c.directory});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, VERSION_LINE);
        EXPECT_EQ(run.err, c.message + "\n");
        const nlohmann::json document = nlohmann::json::parse(_json_run({"-I", "-i", c.directory}, run).out);
        EXPECT_EQ(document["store"]["ok"], false);
        EXPECT_EQ(JsonErrorText(document["store"]["error"]), c.shown.empty() ? c.message : c.shown);
        // The error names the step that failed, here opening the store.
        EXPECT_EQ(document["store"]["error"]["step"], "store");
    }
}

// -C reads a file and tells what it holds and what it can serve; a file that serves nothing, or cannot be
// read, fails the run with the reason.
TEST(CommandLine, CheckTellsWhatABirdFileHoldsAndWhatItServes) {
    TempDirectory temp;
    // One image of 1024 bytes, reused for every code block below.
    const std::vector<uint8_t> image = BirdWriter::PatternImage(1024, 7);
    // This file is tied to one serial and holds a loader block, so it is usable for update.
    BirdWriter()
        .AddCode(BirdWriter::TYPE_LOADER, 0x2000, image)
        .AddCode(BirdWriter::TYPE_FIRMWARE, 0x8000, image)
        .AddCode(BirdWriter::TYPE_FIRMWARE, 0x9000, image)
        .AddInfo(120, "2.10.3", 0x1A2B3C4D, "USBSwitch")
        .Write(temp / "own.bird");
    // With serial 0 and serial-number places but no loader, this file is not usable for update yet
    // usable for recovery.
    BirdWriter()
        .AddCode(BirdWriter::TYPE_FIRMWARE, 0x8000, image)
        .AddInfo(7, "1.0.0", 0, "USBHub3p")
        .AddSerialOffsets(0x8010, 0x8100)
        .Write(temp / "generic.bird");
    // Information only: no loader and no firmware, so no use is possible and the check fails.
    BirdWriter().AddInfo(9, "1.0.0", 0, "USBHub3p").Write(temp / "empty.bird");
    const std::vector<uint8_t> whole = BirdWriter().AddCode(BirdWriter::TYPE_FIRMWARE, 0x8000, image).Bytes();
    // Half of a valid file, so its compressed container cannot be unpacked.
    BirdWriter::WriteBytes(temp / "cut.bird", {whole.begin(), whole.begin() + whole.size() / 2});
    WriteWholeFile(temp / "junk.bird", "junk");
    const std::string notUsable = "not usable, it holds no loader block";
    struct Case {
        std::string file;
        int status;
        std::vector<std::string> lines; // on standard output after the version line
        std::string error;
    };
    // none.bird is never written; the last case leaves out -f altogether.
    const Case cases[] = {
        {"own.bird",
         0,
         {"    Kind:     for the device with serial number 1A2B3C4D", "    Model:    USBSwitch",
          "    Build:    120", "    Version:  2.10.3", "    Blocks:   1 loader, 2 firmware, 1 information",
          "    For update: usable"},
         ""},
        {"generic.bird",
         0,
         {"    Kind:     generic, the serial number written in for each device",
          "    Blocks:   1 firmware, 1 information, 1 serial-number places", "    For update: " + notUsable,
          "    For recovery (i.MX): usable"},
         ""},
        {"empty.bird",
         1,
         {"    For update: " + notUsable, "    For recovery (i.MX): not usable, it holds no firmware block"},
         "The BIRD file cannot be used (for update: it holds no loader block)"},
        {"cut.bird",
         1,
         {},
         "Failed to load bird file (" + (temp / "cut.bird") +
             ": its compressed container cannot be unpacked)"},
        {"junk.bird",
         1,
         {},
         "Failed to load bird file (" + (temp / "junk.bird") +
             ": it does not begin as a BIRD file does (\"bird\" and two version bytes))"},
        {"none.bird",
         1,
         {},
         "Failed to load bird file (" + (temp / "none.bird") + ": No such file or directory)"},
        {"", 1, {}, "Error must supply a BIRD file (-f) for the Check BIRD file command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> arguments = {"-C", "-i", temp.Path()};
        if (!c.file.empty())
            arguments.insert(arguments.end(), {"-f", temp / c.file});
        ProcessResult run = RunProcess(UPDATER_PATH, arguments);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.error.empty() ? "" : c.error + "\n");
        for (const std::string& line : c.lines)
            EXPECT_NE(run.out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << run.out;
        // The same arguments with --json in front; the document's only entry is under "check".
        arguments.insert(arguments.begin(), "--json");
        ProcessResult json = RunProcess(UPDATER_PATH, arguments);
        EXPECT_EQ(json.status, c.status);
        const nlohmann::json entry = nlohmann::json::parse(json.out)["check"];
        EXPECT_EQ(entry["ok"], c.status == 0) << entry;
        // Error text is compared only when the case expects a failure.
        if (!c.error.empty()) {
            EXPECT_EQ(JsonErrorText(entry["error"]), c.error);
        }
    }
    // The JSON entry holds as values what the text lines print: serial, build, block counts and
    // uses, with update first.
    const nlohmann::json own = nlohmann::json::parse(
        RunProcess(UPDATER_PATH, {"--json", "-C", "-f", temp / "own.bird", "-i", temp.Path()}).out)["check"];
    EXPECT_EQ(own["serial"], "1A2B3C4D");
    EXPECT_EQ(own["build"], 120);
    EXPECT_EQ(own["blocks"]["firmware"], 2);
    EXPECT_EQ(own["uses"][0], nlohmann::json({{"use", "update"}, {"usable", true}}));
}

TEST(CommandLine, ApplicationLogShowsTheParameters) {
    TempDirectory temp;
    ProcessResult run = RunProcess(UPDATER_PATH, {"-X", "0x10000", "-I", "-i", temp.Path()});
    EXPECT_EQ(run.status, 0);
    // Standard error opens with a blank line, then a header, then each argument, the program path
    // first, in brackets after a tab.
    EXPECT_EQ(run.err, "\nApplication parameters:[updater]\n\t[" + std::string(UPDATER_PATH) +
                           "]\n\t[-X]\n\t[0x10000]\n\t[-I]\n\t[-i]\n\t[" + temp.Path() + "]\n");
}

} // namespace
