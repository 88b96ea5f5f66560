/*
 * Holds the help texts and the notice line, and prints them. _display_usage writes the usage
 * straight to standard error, while the notice goes through the display like any other message.
 * The sections print in a fixed order: short usage, parameters, extended items, samples, then the
 * several-device options. Each string therefore holds only its own section with its trailing blank
 * line.
 */
#include "UsageTexts.h"

#include "DefaultServer.h"

#include <cstdio>

// The title is passed as the single %s argument of the short usage, so renaming it changes the
// first usage line.
const char* const APPLICATION_TITLE = "Updater";
// Shown through _display_notice as an information message, so it follows the display's routing
// rather than going straight to standard error.
const char* const NOTICE_LINE = "Copyright (c) 2025 Korvalen. All rights reserved.";

// This is a printf format, not plain text, because _display_usage hands it to fprintf with the
// title as the only argument. It must keep exactly one %s and no other conversion, and any literal
// percent sign would need doubling.
const char* const USAGE_SHORT = "\n"
                                "Application Usage:\n"
                                "%s <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n"
                                "    [-d serial_num]\n"
                                "    [-t transport] [-r router_serial]\n"
                                "    [-s serial_port] [-o baud_rate]\n"
                                "\n"
                                "  Quorvanta Update and Maintenance Application\n"
                                "    -H -h or --help for full usage information.\n"
                                "\n";

// Written with fputs, so percent signs print as they stand. The dash column at 31 characters lines
// up the descriptions, and continuation lines keep that indent.
const char* const USAGE_PARAMETERS =
    "  Parameters to commands:\n"
    "     -i <korvalen_directory>  - The Korvalen directory used for storage of \n"
    "                                firmware files. [Default: ~/.korvalen ].\n"
    "     -b <build number>        - Build version of the firmware to transfer.\n"
    "                                [Default: latest version available].\n"
    "     -d <device>              - Device serial number of the device to access.\n"
    "     -t <transport type>      - communications method [USB,TCP,RECOVER].\n"
    "     -f <bird file>           - Firmware file to be transferred to device.\n"
    "     -r <router serial>       - indirect connection through router device\n"
    "     -s <serial port>         - name of serial port to use for recovery\n"
    "     -o <baud rate>           - baud rate for serial port (2400, 4800, 9600,\n"
    "                                19200, 38400, 57600, 115200, 230400)\n"
    "  Commands:\n"
    "     -B                       - list the Builds available for given device.\n"
    "\n"
    "     -L                       - list the local Builds available for given device.\n"
    "\n"
    "     -D                       - Discover devices that are currently connected.\n"
    "\n"
    "     -G                       - Get build file from the Korvalen server and\n"
    "                                store on local machine for download to device.\n"
    "                                Must specify a specific device [\"-d\" option].\n"
    "                                Default is to obtain the latest build for the\n"
    "                                given device, override with \"-b\" option.\n"
    "\n"
    "     -U                       - Update the firmware on device specified.\n"
    "                                Must specify a specific device [\"-d\" option].\n"
    "                                Default is to download the latest build for the\n"
    "                                given device, override with \"-b\" option or\n"
    "                                specify specific BIRD file using \"-f\" option.\n"
    "     -J                       - Get a JWT containing the devices software features\n"
    "     -H or -h                 - Display extended usage information.\n"
    "\n";

// Adjacent string literals join the server macro into the text at compile time, so the default
// shown matches the macro's value in this build. This section prints only when both full and
// extended are set.
const char* const USAGE_EXTENDED =
    "  Extended Parameters:\n"
    "     -e                       - echoing of bytes enabled during recovery.\n"
    "\n"
    "     -m                       - Attemps to use UEIBytes for faster loading\n"
    "     -l 'log message'         - message to place in device history log\n"
    "     -k <filename>            - log messages written into given filename\n"
    "                                Default:[APP.log]\n"
    "     -u <host:port>           - The hostname and port of the update server\n"
    "                                Default: " UPDATE_SERVER_HOST_PORT "\n"
    "  Extended Commands:\n"
    "     -I                       - View stored device information.\n"
    "                                Must either use DISCOVER command [\"-D\"] or\n"
    "                                specify a specific device [\"-d\" option].\n"
    "\n"
    "     -OVERRIDE                - Override the model checks for BIRD firmware files.\n"
    "                                This option should only be used when authorized by\n"
    "                                Korvalen development engineers.\n"
    "\n"
    "     -N                       - Get fingerprint from a device, requires -s\n"
    "\n"
    "     -X <BIT_MASK>            - Bitmask for Logging\n"
    "                                DEBUG_Updater       0x00000001\n"
    "                                DEBUG_History       0x00000002\n"
    "                                DEBUG_Attributes    0x00000004\n"
    "                                DEBUG_BirdFile      0x00000008\n"
    "                                DEBUG_Network       0x00000010\n"
    "                                DEBUG_ServerComm    0x00000020\n"
    "\n"
    "                                DEBUG_Network       0x00000100\n"
    "                                DEBUG_Network_SR    0x00000200\n"
    "                                DEBUG_Network_FIRM  0x00000400\n"
    "\n"
    "                                DEBUG_NXPSerial     0x00001000\n"
    "                                DEBUG_NXPSerial_E   0x00002000\n"
    "                                DEBUG_NXPSerial_SR  0x00004000\n"
    "\n"
    "                                DEBUG_APP           0x00010000\n"
    "\n"
    "                                DEBUG_iMXSerial     0x10000000\n"
    "\n"
    "     -C                       - Check the given BIRDFILE\n"
    "\n";

// Sample command lines with their effects. They print in every full usage, after the extended
// section, or after the parameters when that section is left out.
const char* const USAGE_SAMPLES =
    " Sample usage:\n"
    "\n"
    "-D                             Discover all devices connected by either USB or TCPIP.\n"
    "                               Records the device information into the settings for that device.\n"
    "\n"
    "-D -t USB                      Discover all the devices connected by USB. Records the\n"
    "                               device information into the settings for that device.\n"
    "\n"
    "-D -t USB -d 0F5849A           Discover settings of the specific device (serial number 0x40F5849A)\n"
    "\n"
    "-G -d 40F5849A                 Get the latest firmware for the given device.\n"
    "                               Downloads the firmware file into the updater specific device directory.\n"
    "\n"
    "-U -d 40F5849A                 Update the firmware on the specific device.\n"
    "                               Without other options, this command will try to locate\n"
    "                               the latest firmware version to be used for updating the device.\n"
    "\n"
    "-G -d 40F5849A -b 99528558     Get the specified build's firmware for the given device.\n"
    "                               Downloads the firmware file into the updater's specific\n"
    "                               device directory with the build number as the filename.\n"
    "\n"
    "-G -U -d 40F5849A              Get the latest firmware for the given device.\n"
    "                               Downloads the firmware file into the updater specific\n"
    "                               device directory. After download, update the firmware\n"
    "                               using the latest release.\n"
    "\n"
    "-U -t RECOVER -s /dev/serial   Update the firmware as described above, but uses the serial interface\n"
    "                               in communicating with the device to install the latest firmware.\n"
    "\n"
    " Sample usage for network discovery and updates:\n"
    "\n"
    "-D -r D272031D                 Discover all devices connected to the I2C Quorvanta network\n"
    "                               of the given routing device D272031D.\n"
    "\n"
    "-G -U -d 2181F0EE -r D272031D\n"
    "                               Get and Update to the latest firmware for device 2181F0EE\n"
    "                               indirectly through routing device D272031D.\n"
    "\n";

// Printed last and only in the full usage. It covers the options that Parameters::Fleet looks at
// for -U and -G.
const char* const USAGE_SEVERAL_DEVICES =
    " Updating several devices at once (-U and -G):\n"
    "     -d <serial>,<serial>,... - The devices, looked for on USB, on TCP/IP and\n"
    "                                behind the router given with -r.\n"
    "     --all                    - Every device discovery finds.\n"
    "     --model <name>           - Only the devices of this model.\n"
    "     --progress=json          - Progress as JSON lines on standard error.\n"
    "\n";

namespace updater_detail {

// With full false, only the short usage prints, whatever extended says. For example, (true, false)
// gives the short text alone. (false, true) gives the short, parameters, samples and
// several-device texts. (true, true) adds the extended text between parameters and samples.
void _display_usage(bool extended, bool full) {
    // Always printed first, with the title filling the format's single %s.
    fprintf(stderr, USAGE_SHORT, APPLICATION_TITLE);
    if (full)
        fputs(USAGE_PARAMETERS, stderr);
    // extended alone has no effect; it adds its section only when full is also set.
    if (full && extended)
        fputs(USAGE_EXTENDED, stderr);
    // These come after the extended text so the samples follow every option they use.
    if (full) {
        fputs(USAGE_SAMPLES, stderr);
        fputs(USAGE_SEVERAL_DEVICES, stderr);
    }
}

// Routed through the display at information level rather than to standard error. Where it lands
// therefore depends on the display in use; under JsonDisplay, for instance, it goes to the
// console's error stream.
void _display_notice(UpdaterDisplayInterface& display) {
    // The line is passed as an argument to a fixed "%s" format, so any percent sign in it prints
    // literally instead of being read as a conversion.
    display.message(UpdaterDisplayInterface::Level::INFO, "%s", NOTICE_LINE);
}

} // namespace updater_detail
