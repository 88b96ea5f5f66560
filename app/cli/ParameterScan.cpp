/*
 * Turns the command line into Parameters. _get_params drives an OptionScanner over g_rgOptions.
 * For each option handed out, it looks up a handler in HANDLERS by the option's full table name;
 * the handler sets command bits, flags or fields, converting numbers through the digit helpers at
 * the top. Handlers report their own errors through the display, and a false return marks the run
 * failed while the scan goes on, so every problem is shown before the status is returned. -X takes
 * effect as soon as it is scanned.
 */
#include "ParameterScan.h"

#include "DefaultServer.h"
#include "Log.h"
#include "OptionScanner.h"
#include "aDebugging.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace updater_detail {

namespace {

using Level = UpdaterDisplayInterface::Level;

const char* const HEX_DIGITS = "0123456789ABCDEFabcdef";
const char* const DECIMAL_DIGITS = "0123456789";

// A letter past the base gives -1: 'a' in base 10 is 10, which is not below 10.
int _digit_value(char c, uint32_t base) {
    int value = -1;
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (c >= 'a' && c <= 'f')
        value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        value = c - 'A' + 10;
    return value >= 0 && static_cast<uint32_t>(value) < base ? value : -1;
}

// Converts the leading digits of text; rest is left at the first character that is not one.
uint32_t _convert_leading(const char* text, uint32_t base, const char** rest) {
    // Stops at the first non-digit, the terminating NUL included: 12z in base 10 gives 12 with
    // rest at z.
    uint32_t value = 0;
    int digit;
    while ((digit = _digit_value(*text, base)) >= 0) {
        value = value * base + static_cast<uint32_t>(digit);
        ++text;
    }
    *rest = text;
    return value;
}

uint32_t _convert_whole(const char* text, const char* digits, uint32_t base) {
    // Any non-digit makes the result 0. An empty text also gives 0, as no digits convert.
    if (text[strspn(text, digits)] != '\0')
        return 0;
    const char* rest;
    return _convert_leading(text, base, &rest);
}

// The whole text as a number of the base, false when it is empty, holds anything but digits or does
// not fit in 32 bits.
bool _whole_number(const char* text, const char* digits, uint32_t base, uint32_t& value) {
    if (*text == '\0' || text[strspn(text, digits)] != '\0')
        return false;
    // Accumulating in 64 bits and checking after every digit stops before the value wraps:
    // 4294967296 passes UINT32_MAX on its last digit and fails. The digit check above means
    // _digit_value never gives -1 here.
    uint64_t whole = 0;
    for (; *text != '\0'; ++text) {
        whole = whole * base + static_cast<uint64_t>(_digit_value(*text, base));
        if (whole > UINT32_MAX)
            return false;
    }
    value = static_cast<uint32_t>(whole);
    return true;
}

bool _has_hex_prefix(const char* text) {
    return text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// Hexadecimal after "0x", else decimal. A bare "0x" converts its "0" and leaves the "x".
uint32_t _get_mask_arg(const char* text, const char** rest) {
    // 0x1F gives 31 with rest empty. 12abc gives 12 with rest abc, which _log_mask then reports.
    if (!_has_hex_prefix(text))
        return _convert_leading(text, 10, rest);
    // With no hex digit after 0x, rest points at the x, so the caller sees unprocessed characters:
    // 0xZ leaves xZ.
    if (_digit_value(text[2], 16) < 0) {
        *rest = text + 1;
        return 0;
    }
    return _convert_leading(text + 2, 16, rest);
}

bool _serial_arg(UpdaterDisplayInterface& display, const char* argument, const char* what, uint32_t& serial) {
    // 0x1A2B and 1A2B give the same serial. Zero is refused, and so is a lone 0x, which leaves an
    // empty text.
    if (_has_hex_prefix(argument)) {
        argument += 2;
        Log::log(DEBUG_Updater, "Discarding '0x' %s prefix\n", what);
    }
    if (_whole_number(argument, HEX_DIGITS, 16, serial) && serial != 0)
        return true;
    display.message(Level::ERROR, "Invalid %s obtained from argument [%s]", what, argument);
    return false;
}

// A URL stays as it is; a server named by its address alone (HOST:PORT, as the usage text puts it)
// answers at the usual path.
std::string _server_url(std::string_view argument) {
    // host:8080 becomes the scheme, host:8080 and the usual path. host:8080/cgi gets the scheme
    // only.
    if (argument.find("://") != std::string_view::npos)
        return std::string(argument);
    std::string url = UPDATE_SERVER_SCHEME + std::string(argument);
    if (argument.find('/') == std::string_view::npos)
        url += UPDATE_SERVER_PATH;
    return url;
}

// An empty host or another scheme than HTTP's would only fail later, as a host that cannot be found.
bool _names_a_server(std::string_view argument) {
    const size_t scheme = argument.find("://");
    if (scheme != std::string_view::npos && !argument.starts_with("http://") &&
        !argument.starts_with("https://"))
        return false;
    const std::string_view host = scheme == std::string_view::npos ? argument : argument.substr(scheme + 3);
    return !host.empty() && host[0] != '/';
}

// The library's diagnostics join the application's log, all of their categories at once.
void _forward_library_diagnostics() {
    // The sink ignores the category it is given; every line is logged under DEBUG_Library.
    aDebugging_SetSink([](uint32_t, const char* text, void*) { Log::log(DEBUG_Library, "%s", text); },
                       nullptr);
    // UINT32_MAX sets every bit of the library's level.
    aQuorvantaDebuggingLevel = UINT32_MAX;
    aQuorvantaDebuggingEnable = true;
}

bool _log_mask(UpdaterDisplayInterface& display, const ScannedOption& option, Parameters& parameters) {
    // Set before the check, so an unparsable -X still counts as given.
    parameters.logMaskGiven = true;
    const char* rest;
    uint32_t mask = _get_mask_arg(option.argument, &rest);
    // A malformed mask is reported but returns true: the previous mask stays and the scan does not
    // fail. 0x1Fz leaves z.
    if (*rest != '\0') {
        display.message(Level::ERROR, "Invalid format for \"%s\" parameter, unprocessed characters [%s]",
                        option.text, rest);
        return true;
    }
    parameters.logMask = mask;
    // At once, so that the options after this one already log under the new mask.
    Log::ActivatePackage(mask);
    if ((mask & DEBUG_Library) != 0)
        _forward_library_diagnostics();
    return true;
}

bool _transport(UpdaterDisplayInterface& display, const ScannedOption& option, Parameters& parameters) {
    std::string_view argument(option.argument);
    parameters.transportGiven = true;
    // These are prefix tests: TCP and TCPIP both give TRANSPORT_TCPIP, and USB2 gives
    // TRANSPORT_USB.
    if (argument.starts_with("USB"))
        parameters.transport = TRANSPORT_USB;
    else if (argument.starts_with("TCP"))
        parameters.transport = TRANSPORT_TCPIP;
    else if (argument.starts_with("RECOVER"))
        parameters.transport = TRANSPORT_RECOVER;
    else {
        display.message(Level::ERROR,
                        "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER",
                        option.argument);
        // The field records that -t was given but named no usable transport.
        parameters.transport = TRANSPORT_INVALID;
        return false;
    }
    return true;
}

// One serial number, or several separated by commas: each must be one, and none is taken twice.
bool _serial_list(UpdaterDisplayInterface& display, const ScannedOption& option, Parameters& parameters) {
    // Cleared first, so a later -d replaces an earlier one instead of adding to it. On a bad
    // piece, the serials before it stay.
    parameters.serialNumbers.clear();
    std::string_view rest(option.argument);
    for (;;) {
        const size_t comma = rest.find(',');
        // An empty piece, as in 1A,,2B or after a trailing comma, fails _serial_arg.
        const std::string word(rest.substr(0, comma));
        uint32_t serial = 0;
        if (!_serial_arg(display, word.c_str(), "serial number", serial))
            return false;
        // Duplicates are dropped silently and first-seen order is kept: 1A,2B,1A gives 1A then 2B.
        if (std::find(parameters.serialNumbers.begin(), parameters.serialNumbers.end(), serial) ==
            parameters.serialNumbers.end())
            parameters.serialNumbers.push_back(serial);
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    // serialNumber holds a serial only when exactly one remains, so 1A,1A counts as one and 1A,2B
    // leaves 0.
    parameters.serialNumber = parameters.serialNumbers.size() == 1 ? parameters.serialNumbers.front() : 0;
    return true;
}

using OptionHandler = bool (*)(UpdaterDisplayInterface&, const ScannedOption&, Parameters&);

struct HandlerEntry {
    const char* text;
    OptionHandler handle;
};

// Each instantiation binds one command bit, so table entries need no code of their own.
template <uint32_t COMMAND>
bool _command(UpdaterDisplayInterface&, const ScannedOption&, Parameters& parameters) {
    parameters.commands.Set(COMMAND);
    return true;
}

// The member pointer picks which string field receives the argument text.
template <std::string Parameters::*FIELD>
bool _text(UpdaterDisplayInterface&, const ScannedOption& option, Parameters& parameters) {
    parameters.*FIELD = option.argument;
    return true;
}

template <bool Parameters::*FIELD>
bool _flag(UpdaterDisplayInterface&, const ScannedOption&, Parameters& parameters) {
    parameters.*FIELD = true;
    return true;
}

// For options the scan accepts but whose value nothing here records.
bool _accepted(UpdaterDisplayInterface&, const ScannedOption&, Parameters&) {
    return true;
}

// Every option of the table except help, which ends the scan, and -Y, which has no handler.
const HandlerEntry HANDLERS[] = {
    {"-B", _command<LIST_BUILDS>},
    {"-L", _command<LIST_LOCAL_BUILDS>},
    {"-D", _command<DISCOVER>},
    {"-G", _command<GET_BUILD>},
    {"-I", _command<SHOW_INFO>},
    {"-U", _command<UPDATE>},
    {"-N", _command<FINGERPRINT>},
    {"-C", _command<CHECK_BIRD>},
    {"-J", _command<GET_JWT>},
    {"-Z", _command<OPTION_Z>},
    {"-OVERRIDE", _flag<&Parameters::override>},
    {"-X", _log_mask},
    {"-d", _serial_list},
    {"-r",
     [](UpdaterDisplayInterface& display, const ScannedOption& option, Parameters& parameters) {
         // Same hex rules as -d, but a comma list fails, since a comma is no hex digit.
         return _serial_arg(display, option.argument, "router serial number", parameters.routerSerialNumber);
     }},
    {"-b",
     [](UpdaterDisplayInterface& display, const ScannedOption& option, Parameters& parameters) {
         // A typo must not quietly become another build, or the latest one.
         uint32_t build = 0;
         if (!_whole_number(option.argument, DECIMAL_DIGITS, 10, build)) {
             display.message(Level::ERROR, "Invalid build number obtained from argument [%s]",
                             option.argument);
             return false;
         }
         // Stored as the decimal text of the parsed number, so 007 becomes 7.
         parameters.build = std::to_string(build);
         return true;
     }},
    {"-o",
     [](UpdaterDisplayInterface&, const ScannedOption& option, Parameters& parameters) {
         // Anything but decimal digits gives 0, and so does an empty argument.
         parameters.baudRate = _get_int_arg(option.argument);
         return true;
     }},
    {"-t", _transport},
    {"-m",
     [](UpdaterDisplayInterface&, const ScannedOption& option, Parameters& parameters) {
         std::string_view argument(option.argument);
         // Only the leading characters count: 1, 10 and true give true; TRUE, yes and 0 give
         // false.
         parameters.useUEIBytes = argument.starts_with('1') || argument.starts_with("true");
         return true;
     }},
    {"-i", _text<&Parameters::storeDirectory>},
    {"-f", _text<&Parameters::birdFile>},
    {"-s", _text<&Parameters::serialPort>},
    {"-u",
     [](UpdaterDisplayInterface& display, const ScannedOption& option, Parameters& parameters) {
         // Checked before normalizing, so _server_url only ever sees host text or an http or https
         // URL.
         if (!_names_a_server(option.argument)) {
             display.message(
                 Level::ERROR,
                 "Invalid update server [%s]: give host:port, or a URL beginning http:// or https://",
                 option.argument);
             return false;
         }
         parameters.serverUrl = _server_url(option.argument);
         return true;
     }},
    {"-e", _accepted},
    {"-n", _accepted},
    {"-l", _text<&Parameters::historyNote>},
    {"-k", _accepted},
    {"--json", _flag<&Parameters::jsonOutput>},
    {"--all", _flag<&Parameters::allDevices>},
    {"--model", _text<&Parameters::modelName>},
    {"--progress",
     [](UpdaterDisplayInterface& display, const ScannedOption& option, Parameters& parameters) {
         // Only the exact text json is accepted, with no prefix matching.
         if (strcmp(option.argument, "json") != 0) {
             display.message(Level::ERROR, "Invalid progress format [%s]: the one format is json",
                             option.argument);
             return false;
         }
         parameters.progressJson = true;
         return true;
     }},
};

// option.text is the table's full name, so abbreviated options still find their handler.
OptionHandler _find_handler(const char* text) {
    for (const HandlerEntry& entry : HANDLERS)
        if (strcmp(entry.text, text) == 0)
            return entry.handle;
    return nullptr;
}

std::string _application_name(const char* argv0) {
    // A null argv[0] gives an empty name. Both separators count, so /usr/bin/updater gives
    // updater, and a path with backslashes keeps only its last part.
    std::string_view path(argv0 ? argv0 : "");
    size_t separator = path.find_last_of("\\/");
    return std::string(separator == std::string_view::npos ? path : path.substr(separator + 1));
}

} // namespace

// The whole text in hex, or 0: 1F gives 31 and 1G gives 0. A 0x prefix is not accepted here, since
// x is no hex digit.
uint32_t _get_hex_arg(const char* text) {
    return _convert_whole(text, HEX_DIGITS, 16);
}

uint32_t _get_int_arg(const char* text) {
    return _convert_whole(text, DECIMAL_DIGITS, 10);
}

int _validate_params(const Parameters&) {
    return 0;
}

int _get_params(UpdaterDisplayInterface& display, int argc, char* const* argv, Parameters& parameters) {
    // With argc 0, argv[0] is not read.
    parameters.applicationName = _application_name(argc > 0 ? argv[0] : nullptr);
    int result = 0;
    OptionScanner scanner(argc, argv, g_rgOptions);
    ScannedOption option;
    while (scanner.Next(option)) {
        // Help ends the scan at once: later options are not handled and skipped words are not
        // reported.
        if (option.id == OPTION_HELP) {
            parameters.commands.Set(HELP);
            parameters.helpRequested = true;
            return 0;
        }
        // Only -b makes a missing value fatal. Any other option without its value is reported and
        // passed over, with the status unchanged.
        if (option.argumentMissing) {
            // A build typed as "-b -5", or not at all, must not quietly become the latest one.
            if (strcmp(option.text, "-b") == 0) {
                display.message(Level::ERROR, "Invalid build number obtained from argument [%s]",
                                option.argument ? option.argument : "");
                result = 1;
            } else if (option.argument != nullptr) {
                display.message(Level::ERROR, "Ignored [%s %s]: a value cannot begin with '-'", option.text,
                                option.argument);
            } else {
                display.message(Level::ERROR, "Ignored [%s]: it needs a value", option.text);
            }
            continue;
        }
        // -Y reaches this: it is in the scanner's table but has no entry in HANDLERS.
        OptionHandler handle = _find_handler(option.text);
        if (handle == nullptr) {
            display.message(Level::ERROR, "Unhandled command: [%s]", option.text);
            result = 1;
        } else if (!handle(display, option, parameters)) {
            result = 1;
        }
    }
    // Skipped words are named after all option messages, not in their place on the command line.
    for (const SkippedWord& skipped : scanner.Skipped())
        display.message(Level::ERROR, "Ignored [%s]: %s", skipped.word, skipped.reason);
    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", parameters.applicationName.c_str());
    // Every word, argv[0] included, is logged as typed.
    for (int i = 0; i < argc; ++i)
        Log::log(DEBUG_APP, "\t[%s]\n", argv[i]);
    // A scan error returns 1 without the validation call.
    return result != 0 ? result : _validate_params(parameters);
}

} // namespace updater_detail
