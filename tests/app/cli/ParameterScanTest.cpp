/*
 * Drives the updater's command-line scanner _get_params through a table of argument lists,
 * checking its status, the error lines it shows and the Parameters it fills, then the hex and
 * decimal converters, the name taken from argv[0], and how the -X mask gates log notes and library
 * diagnostics. Options match by exact name or by a prefix only one option has, and a value comes
 * as the next word or after '='. Log packages are deactivated before scans so that mask bits set
 * by one case do not reach the next.
 */
#include "ParameterScan.h"
#include "Log.h"
#include "RecordingDisplay.h"
#include "aDebugging.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using updater_detail::_get_hex_arg;
using updater_detail::_get_int_arg;
using updater_detail::_get_params;

// Everything one run of _get_params produces: the filled parameters, the lines it showed, and its
// status.
struct Scan {
    Parameters parameters;
    RecordingDisplay display;
    int result;
};

// A fixed program path is put in front as argv[0], and argv points into the strings of words,
// which is taken by value and so outlives the call. argc excludes the closing null: {"-D"} gives
// argc 2.
void _scan(Scan& scan, std::vector<std::string> words) {
    words.insert(words.begin(), "/usr/local/bin/updater");
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    scan.result = _get_params(scan.display, static_cast<int>(words.size()), argv.data(), scan.parameters);
}

class ParameterScanTest : public ::testing::Test {
protected:
    void SetUp() override { Log::DeactivatePackage(0xFFFFFFFF); }
    // Passing nullptr to Log::SetOutput keeps a FILE that a test set and then closed from staying
    // the log's output.
    void TearDown() override {
        Log::DeactivatePackage(0xFFFFFFFF);
        Log::SetOutput(nullptr);
    }
};

struct ScanCase {
    const char* name;
    std::vector<std::string> words;
    int result;
    std::vector<std::string> errors;
    // Null for cases that check only the status and the errors.
    std::function<void(const Parameters&)> check;
};

const std::vector<ScanCase> SCAN_CASES = {
    {"nothing",
     {},
     0,
     {},
     [](const Parameters& p) {
         // With no words nothing is requested and every field keeps its default.
         EXPECT_FALSE(p.commands.IsSet(0xFFFFFFFF));
         EXPECT_EQ(p.transport, TRANSPORT_USB);
         EXPECT_EQ(p.baudRate, 115200u);
         EXPECT_TRUE(p.useUEIBytes);
         EXPECT_EQ(p.serverUrl, "http://ota.korvalen.com:80/cgi/u");
         EXPECT_EQ(p.applicationName, "updater");
     }},
    {"non-options and unknown words are skipped and named",
     {"hello", "-Q", "-DU", "-d1234", "-", "--", "-d"},
     0,
     {"Ignored [-d]: it needs a value", "Ignored [hello]: no option before it takes a value",
      "Ignored [-Q]: no option is named so, nor only one begins so",
      "Ignored [-DU]: no option is named so, nor only one begins so",
      "Ignored [-d1234]: no option is named so, nor only one begins so",
      "Ignored [-]: no option is named so, nor only one begins so",
      "Ignored [--]: no option is named so, nor only one begins so"},
     [](const Parameters& p) {
         // The trailing -d's missing-value line comes first in the expected list, before the lines
         // of the words ahead of it.
         EXPECT_FALSE(p.commands.IsSet(ANY_COMMAND));
         EXPECT_EQ(p.serialNumber, 0u);
     }},
    {"missing argument leaves the next option standing",
     {"-d", "-D"},
     0,
     {"Ignored [-d]: it needs a value"},
     [](const Parameters& p) {
         // -D is not taken as -d's value, so -d is dropped and -D still selects DISCOVER.
         EXPECT_TRUE(p.commands.IsSet(DISCOVER));
         EXPECT_EQ(p.serialNumber, 0u);
     }},
    {"argument after equals",
     {"-d=0x1A2B", "-i=", "-u=http://h/x=y"},
     0,
     {},
     [](const Parameters& p) {
         EXPECT_EQ(p.serialNumber, 0x1A2Bu);
         EXPECT_EQ(p.storeDirectory, "");
         EXPECT_EQ(p.serverUrl, "http://h/x=y");
     }},
    {"unexpected argument skips the option",
     {"-D=1", "-e=1", "--help=yes"},
     0,
     {"Ignored [-D=1]: the option takes no value", "Ignored [-e=1]: the option takes no value",
      "Ignored [--help=yes]: the option takes no value"},
     [](const Parameters& p) { EXPECT_FALSE(p.commands.IsSet(DISCOVER | HELP)); }},
    {"unique prefixes",
     {"-O", "-OVERRID", "--he"},
     0,
     {},
     [](const Parameters& p) {
         // "-O" and "-OVERRID" are both prefixes of one option name only, and "--he" of one only.
         EXPECT_TRUE(p.override);
         EXPECT_TRUE(p.helpRequested);
     }},
    {"too long is unknown",
     {"-OVERRIDEX", "--helpme", "--jsonx"},
     0,
     {"Ignored [-OVERRIDEX]: no option is named so, nor only one begins so",
      "Ignored [--helpme]: no option is named so, nor only one begins so",
      "Ignored [--jsonx]: no option is named so, nor only one begins so"},
     [](const Parameters& p) {
         // A word longer than an option's name is no prefix of it and matches nothing.
         EXPECT_FALSE(p.override);
         EXPECT_FALSE(p.helpRequested);
         EXPECT_FALSE(p.jsonOutput);
     }},
    {"--json, also abbreviated, asks for a JSON document",
     {"--j", "-D"},
     0,
     {},
     [](const Parameters& p) {
         // "--j" is a unique prefix of --json, and -D after it is still scanned.
         EXPECT_TRUE(p.jsonOutput);
         EXPECT_TRUE(p.commands.IsSet(DISCOVER));
     }},
    // "--json" begins with "--" too, which must not make "--h" ambiguous nor "--" a name.
    {"--h still selects help beside --json",
     {"--json", "--", "--h", "-D"},
     0,
     {},
     [](const Parameters& p) {
         // --h ends the scan, so -D after it leaves DISCOVER clear.
         EXPECT_TRUE(p.jsonOutput);
         EXPECT_TRUE(p.helpRequested);
         EXPECT_FALSE(p.commands.IsSet(DISCOVER));
     }},
    {"dashes alone and --json with an argument name nothing",
     {"--", "--json=yes", "-D"},
     0,
     {"Ignored [--]: no option is named so, nor only one begins so",
      "Ignored [--json=yes]: the option takes no value"},
     [](const Parameters& p) {
         // --json=yes is refused as a whole and sets nothing, while -D after it still counts.
         EXPECT_FALSE(p.jsonOutput);
         EXPECT_FALSE(p.helpRequested);
         EXPECT_TRUE(p.commands.IsSet(DISCOVER));
     }},
    {"every command sets its bit",
     {"-B", "-L", "-D", "-G", "-I", "-U", "-N", "-C", "-J", "-Z", "z"},
     0,
     {},
     [](const Parameters& p) {
         // -Z takes the following word "z" as its value, which is why it raises no "Ignored" line
         // as a lone word would.
         for (uint32_t bit : {LIST_BUILDS, LIST_LOCAL_BUILDS, DISCOVER, GET_BUILD, SHOW_INFO, UPDATE,
                              FINGERPRINT, CHECK_BIRD, GET_JWT, OPTION_Z})
             EXPECT_TRUE(p.commands.IsSet(bit)) << std::hex << bit;
         // No command letter sets HELP as a side effect.
         EXPECT_FALSE(p.commands.IsSet(HELP));
     }},
    {"-I alone counts as a command",
     {"-I"},
     0,
     {},
     [](const Parameters& p) { EXPECT_TRUE(p.commands.IsSet(ANY_COMMAND)); }},
    {"accepted options without effect",
     {"-e", "-n", "-l", "note", "-k", "file.log", "-B"},
     0,
     {},
     [](const Parameters& p) { EXPECT_TRUE(p.commands.IsSet(LIST_BUILDS)); }},
    {"serial with any non-hex character",
     {"-d", "0xZZ", "-B"},
     1,
     {"Invalid serial number obtained from argument [ZZ]"},
     [](const Parameters& p) { EXPECT_EQ(p.serialNumber, 0u); }},
    {"serial zero",
     {"-d", "00000000"},
     1,
     {"Invalid serial number obtained from argument [00000000]"},
     nullptr},
    {"serial numbers of up to eight significant digits",
     {"-d", "001A2B3C4D", "-r", "0XD272031D"},
     0,
     {},
     [](const Parameters& p) {
         // Leading zeros do not count toward the eight digits, so "001A2B3C4D" is accepted, and
         // the prefix may be written 0X.
         EXPECT_EQ(p.serialNumber, 0x1A2B3C4Du);
         EXPECT_EQ(p.routerSerialNumber, 0xD272031Du);
     }},
    {"a serial number beyond 32 bits names no device",
     {"-d", "11A2B3C4D", "-r", "0x100000000"},
     1,
     {"Invalid serial number obtained from argument [11A2B3C4D]",
      "Invalid router serial number obtained from argument [100000000]"},
     [](const Parameters& p) { EXPECT_EQ(p.serialNumber, 0u); }},
    {"router serial", {"-r", "0x0"}, 1, {"Invalid router serial number obtained from argument [0]"}, nullptr},
    {"unhandled command fails but scanning goes on",
     {"-Y", "-D"},
     1,
     {"Unhandled command: [-Y]"},
     [](const Parameters& p) { EXPECT_TRUE(p.commands.IsSet(DISCOVER)); }},
    {"transport is case-sensitive",
     {"-t", "tcpip"},
     1,
     {"Invalid transport type:[tcpip]\nMust be one of the following: USB, TCPIP, RECOVER"},
     [](const Parameters& p) {
         // The failed transport still counts as given and leaves TRANSPORT_INVALID, with status 1.
         EXPECT_EQ(p.transport, TRANSPORT_INVALID);
         EXPECT_TRUE(p.transportGiven);
     }},
    {"transport prefixes",
     {"-t", "TCPIP"},
     0,
     {},
     [](const Parameters& p) { EXPECT_EQ(p.transport, TRANSPORT_TCPIP); }},
    {"recover",
     {"-t", "RECOVER"},
     0,
     {},
     [](const Parameters& p) { EXPECT_EQ(p.transport, TRANSPORT_RECOVER); }},
    {"non-numeric baud", {"-o", "fast"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.baudRate, 0u); }},
    {"builds that are not whole decimal numbers within 32 bits",
     {"-b", "12O", "-b", "-5", "-b", "4294967296", "-b", "4294967414", "-b", ""},
     1,
     {"Invalid build number obtained from argument [12O]", "Invalid build number obtained from argument [-5]",
      "Invalid build number obtained from argument [4294967296]",
      "Invalid build number obtained from argument [4294967414]",
      "Invalid build number obtained from argument []"},
     [](const Parameters& p) { EXPECT_EQ(p.build, ""); }},
    {"a build missing is refused, its place taken by an option or by nothing",
     {"-b", "-D", "-d", "-5", "-U", "-b"},
     1,
     {"Invalid build number obtained from argument []", "Ignored [-d -5]: a value cannot begin with '-'",
      "Invalid build number obtained from argument []"},
     [](const Parameters& p) {
         // A build word that is an option, or no word at all, is refused as an empty build and the
         // option is still scanned; "-5" as -d's value is refused for its leading '-'.
         EXPECT_TRUE(p.commands.IsSet(DISCOVER));
         EXPECT_TRUE(p.commands.IsSet(UPDATE));
         EXPECT_EQ(p.serialNumber, 0u) << "other options lacking their argument are still skipped silently";
     }},
    {"build 0 and the largest build",
     {"-b", "0", "-U", "-b", "4294967295"},
     0,
     {},
     [](const Parameters& p) { EXPECT_EQ(p.build, "4294967295"); }},
    {"a server named by host and port answers at the usual path",
     {"-u", "mirror.local:8080"},
     0,
     {},
     [](const Parameters& p) { EXPECT_EQ(p.serverUrl, "http://mirror.local:8080/cgi/u"); }},
    {"a server that cannot be one is refused",
     {"-u", "", "-u", "ftp://x", "-u", "https://", "-u", "http:///cgi/u", "-u", "https://h:1/p"},
     1,
     {"Invalid update server []: give host:port, or a URL beginning http:// or https://",
      "Invalid update server [ftp://x]: give host:port, or a URL beginning http:// or https://",
      "Invalid update server [https://]: give host:port, or a URL beginning http:// or https://",
      "Invalid update server [http:///cgi/u]: give host:port, or a URL beginning http:// or https://"},
     [](const Parameters& p) { EXPECT_EQ(p.serverUrl, "https://h:1/p"); }},
    {"numeric build and baud",
     {"-b", "99528558", "-o", "9600"},
     0,
     {},
     [](const Parameters& p) {
         // The build is kept as its text, and the baud rate is parsed as a decimal number.
         EXPECT_EQ(p.build, "99528558");
         EXPECT_EQ(p.baudRate, 9600u);
     }},
    {"UEI bytes switch", {"-m", "yes"}, 0, {}, [](const Parameters& p) { EXPECT_FALSE(p.useUEIBytes); }},
    {"UEI bytes true",
     {"-m", "0", "-m", "true"},
     0,
     {},
     [](const Parameters& p) { EXPECT_TRUE(p.useUEIBytes); }},
    {"UEI bytes 1", {"-m", "1x"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.useUEIBytes); }},
    {"texts",
     {"-i", "/tmp/store", "-f", "a.bird", "-s", "/dev/ttyS0", "-u", "http://127.0.0.1:1/cgi/u"},
     0,
     {},
     [](const Parameters& p) {
         // Text options are stored exactly as given.
         EXPECT_EQ(p.storeDirectory, "/tmp/store");
         EXPECT_EQ(p.birdFile, "a.bird");
         EXPECT_EQ(p.serialPort, "/dev/ttyS0");
         EXPECT_EQ(p.serverUrl, "http://127.0.0.1:1/cgi/u");
     }},
    {"mask with a bare 0x prefix",
     {"-X", "0x"},
     0,
     {"Invalid format for \"-X\" parameter, unprocessed characters [x]"},
     [](const Parameters& p) {
         // After "0x" the lone x is left unparsed, so -X still counts as given but activates
         // nothing and the mask stays 0.
         EXPECT_TRUE(p.logMaskGiven);
         EXPECT_EQ(Log::package_bitmask, 0u);
     }},
    {"mask with trailing text",
     {"-X", "12ab"},
     0,
     {"Invalid format for \"-X\" parameter, unprocessed characters [ab]"},
     [](const Parameters&) { EXPECT_EQ(Log::package_bitmask, 0u); }},
    {"hexadecimal and decimal masks",
     {"-X", "0X20", "-X", "65536"},
     0,
     {},
     [](const Parameters&) { EXPECT_EQ(Log::package_bitmask, 0x10020u); }},
    {"help stops the scan",
     {"-h", "-X", "1", "-Y"},
     0,
     {},
     [](const Parameters& p) {
         // Scanning stops at -h: the later -X is not applied, and -Y raises no error and leaves
         // status 0.
         EXPECT_TRUE(p.commands.IsSet(HELP));
         EXPECT_TRUE(p.helpRequested);
         EXPECT_FALSE(p.logMaskGiven);
     }},
    {"options before help count",
     {"-X", "1", "-H"},
     0,
     {},
     [](const Parameters& p) {
         // Options before the help request are applied, and -H requests help as -h does.
         EXPECT_TRUE(p.logMaskGiven);
         EXPECT_TRUE(p.helpRequested);
     }},
};

TEST_F(ParameterScanTest, Table) {
    for (const ScanCase& c : SCAN_CASES) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole table while -X cases set bits in the global
        // Log::package_bitmask, so every case starts from no packages again.
        Log::DeactivatePackage(0xFFFFFFFF);
        Scan scan;
        _scan(scan, c.words);
        EXPECT_EQ(scan.result, c.result);
        EXPECT_EQ(scan.display.errors, c.errors);
        // No case may show an informational line; only errors are expected.
        EXPECT_TRUE(scan.display.infos.empty());
        if (c.check)
            c.check(scan.parameters);
    }
}

TEST_F(ParameterScanTest, ApplicationNameIsTheLastPathPiece) {
    for (auto [argv0, name] :
         {std::pair{"C:\\tools\\updater.exe", "updater.exe"}, {"updater", "updater"}, {"", ""}}) {
        Parameters parameters;
        RecordingDisplay display;
        char* argv[] = {const_cast<char*>(argv0), nullptr};
        _get_params(display, 1, argv, parameters);
        EXPECT_EQ(parameters.applicationName, name);
    }
}

// The mask takes effect as soon as -X is scanned: notes of later options show, earlier ones do not.
TEST_F(ParameterScanTest, MaskAppliesToLaterOptionsOnly) {
    char* text = nullptr;
    size_t size = 0;
    // open_memstream gathers the log in memory; text and size are valid only after fclose.
    FILE* out = open_memstream(&text, &size);
    Log::SetOutput(out);
    Scan scan;
    _scan(scan, {"-d", "0x1", "-X", "0x10001", "-r", "0x2"});
    fclose(out);
    // The 0x prefix of -d's value is dropped without a note, since the mask is not yet set when -d
    // is scanned, while -r's note appears; the listing of all words, argv[0] included, comes after
    // the note.
    EXPECT_EQ(std::string(text),
              "Discarding '0x' router serial number prefix\n"
              "\nApplication parameters:[updater]\n"
              "\t[/usr/local/bin/updater]\n\t[-d]\n\t[0x1]\n\t[-X]\n\t[0x10001]\n\t[-r]\n\t[0x2]\n");
    free(text);
}

// Each converter takes the whole text or gives 0: "12 " and "-5" give 0 for both. _get_hex_arg
// keeps the low 32 bits of the ten-digit "4294967296", giving 0x94967296, while _get_int_arg
// refuses it as beyond 32 bits and "1a2B" as not decimal.
TEST(ArgumentConversion, WholeTextOrZero) {
    struct {
        const char* text;
        uint32_t hex;
        uint32_t decimal;
    } cases[] = {
        {"", 0, 0},   {"1a2B", 0x1A2B, 0},           {"1234", 0x1234, 1234},      {"12 ", 0, 0},
        {"-5", 0, 0}, {"4294967296", 0x94967296, 0}, {"FFFFFFFF", 0xFFFFFFFF, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_get_hex_arg(c.text), c.hex) << c.text;
        EXPECT_EQ(_get_int_arg(c.text), c.decimal) << c.text;
    }
}

} // namespace

namespace {

// The library's diagnostics have a bit of -X: with it they reach the application's log, whatever their
// category; without it they stay off.
TEST_F(ParameterScanTest, TheLibraryBitForwardsTheLibrarysDiagnosticsToTheLog) {
    FILE* log = tmpfile();
    ASSERT_NE(log, nullptr);
    Log::SetOutput(log);
    Scan without;
    // With only 0x10000 set, a link diagnostic does not reach the log.
    _scan(without, {"-X", "0x10000"});
    aDebugging_Printf(aDEBUG_LINK, "not shown\n");
    Scan with;
    // 0x20000 forwards the diagnostics of both categories, link and USB, in the order they are
    // printed.
    _scan(with, {"-X", "0x20000"});
    aDebugging_Printf(aDEBUG_LINK, "link %d\n", 7);
    aDebugging_Printf(aDEBUG_USB, "usb\n");
    // Debugging is switched off and the sink dropped so that no later diagnostic is written toward
    // this file, which is closed below.
    aQuorvantaDebuggingEnable = false;
    aDebugging_SetSink(nullptr, nullptr);

    // The file was written through the log, so it is rewound before being read back whole.
    rewind(log);
    std::string text;
    for (int c; (c = fgetc(log)) != EOF;)
        text += static_cast<char>(c);
    fclose(log);
    EXPECT_EQ(text.find("not shown"), std::string::npos) << text;
    EXPECT_NE(text.find("link 7\nusb\n"), std::string::npos) << text;
}

} // namespace
