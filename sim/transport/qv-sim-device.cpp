// Serves one simulated device over TCP and/or a pseudo-terminal until SIGTERM or SIGINT.

#include "SimArguments.h"
#include "SimDevice.h"
#include "SimDiscoveryResponder.h"
#include "SimEntities.h"
#include "SimProgram.h"
#include "SimPty.h"
#include "SimRouter.h"
#include "SimTcpServer.h"
#include "SimUpgradeOptions.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Printed together with HELP for --help, and handed to SimProgram_Options for it to use when the
// options are rejected.
const char* const USAGE =
    "usage: qv-sim-device [--tcp PORT] [--pty [--link PATH]] [--serial HEX] [--model N]\n"
    "                     [--address N] [--version N] [--build N] [--port-file PATH]\n"
    "                     [--discovery IFADDR]   (with --tcp; only inside a private network namespace)\n"
    "                     [--name TEXT] [--child ADDRESS:HEX:MODEL]...   (children make it a router)\n"
    "                     [--upgrade on|ITEM,...]   (the upgrade entity; see sim/device/README.md)\n";

const char* const HELP =
    "Serves one simulated Quorvanta device until SIGTERM or SIGINT, printing where it serves.\n"
    "  --tcp PORT             serve on 127.0.0.1:PORT; 0 takes any free port\n"
    "  --pty                  serve on a pseudo-terminal\n"
    "  --link PATH            with --pty: a symbolic link to the terminal at PATH\n"
    "  --serial HEX           serial number (default 1A2B3C4D)\n"
    "  --model N              model number (default 13, USBSwitch)\n"
    "  --address N            module address (default 2)\n"
    "  --version N            firmware version as one packed number (default 0)\n"
    "  --build N              build number (default 0)\n"
    "  --port-file PATH       write the TCP port to PATH once serving\n"
    "  --discovery IFADDR     with --tcp: answer discovery on the interface of this address, and serve\n"
    "                         there; only inside a private network namespace\n"
    "  --name TEXT            the device's name, at most 32 bytes\n"
    "  --child ADDRESS:HEX:MODEL\n"
    "                         a module on the device's I2C bus, which makes it a router; repeatable\n"
    "  --upgrade on|ITEM,...  the firmware upgrade entity, with the faults the items name\n"
    "  --help                 print this text\n";

// Holds the parsed command line. tcpPort is unset without --tcp, and an empty string means the
// option was not given.
struct Options {
    qvsim::SimIdentity identity;
    std::optional<uint16_t> tcpPort;
    bool pty = false;
    std::string linkPath;
    std::string portFile;
    std::string discoveryInterface;
    qvsim::SimSystemSettings settings;
    std::vector<qvsim::SimIdentity> children;
    std::optional<qvsim::SimUpgradeOptions> upgrade;
};

// ADDRESS:HEX:MODEL; the child runs the same firmware as the router.
qvsim::SimIdentity _child(const std::string& text, const qvsim::SimIdentity& router) {
    // The second search starts past the first colon. When there is no colon at all, searching from
    // npos finds nothing, so the text is rejected. For example, "3:1A2B:13" gives first 1 and
    // second 6, which splits into "3", "1A2B" and "13".
    size_t first = text.find(':');
    size_t second = text.find(':', first == std::string::npos ? first : first + 1);
    if (second == std::string::npos) {
        throw std::invalid_argument(text);
    }
    // Starts as a copy of the router, so firmware version and build carry over, and only the
    // address, serial number and model are replaced.
    qvsim::SimIdentity child = router;
    child.moduleAddress = static_cast<uint8_t>(qvsim::SimArguments_Number(text.substr(0, first), 0, 0xFF));
    child.serialNumber = static_cast<uint32_t>(
        qvsim::SimArguments_Number(text.substr(first + 1, second - first - 1), 16, 0xFFFFFFFF));
    // Everything after the second colon is taken as the model, including any further colons.
    child.model = static_cast<uint8_t>(qvsim::SimArguments_Number(text.substr(second + 1), 0, 0xFF));
    return child;
}

// Every option except --pty takes the next argument as its value. An option given last, or an
// unknown option, throws with its own text. A lone --help is handled in main, so here "--help" is
// rejected like any unknown option.
Options _parse(int argc, char** argv) {
    Options options;
    std::vector<std::string> childTexts;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        // Checked before a value is taken, because --pty has none.
        if (option == "--pty") {
            options.pty = true;
            continue;
        }
        if (i + 1 >= argc) {
            throw std::invalid_argument(option);
        }
        std::string value = argv[++i];
        if (option == "--tcp") {
            options.tcpPort = static_cast<uint16_t>(qvsim::SimArguments_Number(value, 10, 0xFFFF));
        } else if (option == "--link") {
            options.linkPath = value;
        } else if (option == "--discovery") {
            options.discoveryInterface = value;
        } else if (option == "--port-file") {
            options.portFile = value;
        } else if (option == "--serial") {
            options.identity.serialNumber =
                static_cast<uint32_t>(qvsim::SimArguments_Number(value, 16, 0xFFFFFFFF));
        } else if (option == "--model") {
            options.identity.model = static_cast<uint8_t>(qvsim::SimArguments_Number(value, 0, 0xFF));
        } else if (option == "--address") {
            options.identity.moduleAddress = static_cast<uint8_t>(qvsim::SimArguments_Number(value, 0, 0xFF));
        } else if (option == "--version") {
            options.identity.firmwareVersion =
                static_cast<uint32_t>(qvsim::SimArguments_Number(value, 0, 0xFFFFFFFF));
        } else if (option == "--build") {
            options.identity.build = static_cast<uint32_t>(qvsim::SimArguments_Number(value, 0, 0xFFFFFFFF));
        } else if (option == "--name") {
            // A name longer than the capacity is rejected rather than cut short.
            if (value.size() > qvsim::SimSystemSettings::NAME_CAPACITY) {
                throw std::invalid_argument(value);
            }
            options.settings.name.assign(value.begin(), value.end());
        } else if (option == "--child") {
            childTexts.push_back(value);
        } else if (option == "--upgrade") {
            options.upgrade = qvsim::SimUpgradeOptions::Parse(value);
        } else {
            throw std::invalid_argument(option);
        }
    }
    // Children are built only after every option is read, so they copy the router identity as it
    // finally stands, whether --serial or --version came before or after --child.
    for (const auto& text : childTexts) {
        options.children.push_back(_child(text, options.identity));
    }
    // These checks come after the loop because options may appear in any order.
    if (!options.tcpPort && !options.pty) {
        throw std::invalid_argument("no transport");
    }
    if (!options.discoveryInterface.empty() && !options.tcpPort) {
        throw std::invalid_argument("--discovery without --tcp");
    }
    if (!options.linkPath.empty() && !options.pty) {
        throw std::invalid_argument("--link without --pty");
    }
    return options;
}

// Modules behind a router restart without touching the router's link to the host.
void _install_upgrade(const Options& options, qvsim::SimModule& module, const qvsim::SimEntities& entities,
                      bool child) {
    // Copied so that the changes made for a child leave the shared options untouched for the
    // router and the other children.
    qvsim::SimUpgradeOptions upgrade = *options.upgrade;
    if (child) {
        // For a child the loader start is Keep and a reboot does not drop, as the function's
        // comment describes.
        upgrade.settings.start = qvsim::SimLoaderStart::Keep;
        upgrade.settings.rebootDrops = false;
    }
    auto entity = upgrade.Install(module, entities);
    uint8_t address = module.Address();
    // The address is captured by value. Each reboot prints one line, for example "reboot 2: flash
    // holds 4096 bytes in 3 segments", and flushes it so a reader on a pipe sees it at once.
    entity->OnReboot([address](const qvsim::SimFlash& flash) {
        std::printf("reboot %u: flash holds %zu bytes in %zu segments\n", address, flash.Size(),
                    flash.Segments().size());
        std::fflush(stdout);
    });
}

} // namespace

int main(int argc, char** argv) {
    // Help is given only when --help is the sole argument.
    if (argc == 2 && std::string(argv[1]) == "--help") {
        std::printf("%s%s", USAGE, HELP);
        return 0;
    }
    const Options options =
        qvsim::SimProgram_Options("qv-sim-device", USAGE, [&] { return _parse(argc, argv); });
    // Blocked before any thread starts, so every thread leaves the signals to sigwait below.
    sigset_t signals = qvsim::SimProgram_BlockStopSignals();

    // Objects are destroyed in reverse order when this block is left: the servers are declared
    // after the device, so they go before the device they serve. Any exception thrown while
    // setting up ends the program with status 1.
    try {
        qvsim::SimDevice device(options.identity);
        auto entities = qvsim::SimEntities::Install(device.Module(), options.settings);
        if (options.upgrade) {
            _install_upgrade(options, device.Module(), entities, false);
        }
        // A router is installed only when there are children. Each child's upgrade entity is made
        // with child set to true.
        if (!options.children.empty()) {
            auto router = qvsim::SimRouter::Install(device, entities);
            for (const auto& child : options.children) {
                auto added = router->AddChild(child);
                if (options.upgrade) {
                    _install_upgrade(options, *added.module, added.entities, true);
                }
            }
        }
        std::unique_ptr<qvsim::SimTcpServer> tcp;
        std::unique_ptr<qvsim::SimPty> pty;
        std::unique_ptr<qvsim::SimDiscoveryResponder> discovery;
        if (options.tcpPort) {
            // A discovered device is reached at the interface address it answers discovery on.
            tcp = options.discoveryInterface.empty()
                      ? std::make_unique<qvsim::SimTcpServer>(device, *options.tcpPort)
                      : std::make_unique<qvsim::SimTcpServer>(device, *options.tcpPort,
                                                              options.discoveryInterface);
            // The port is read from the server rather than the option, because --tcp 0 leaves the
            // choice of port to the server.
            std::printf("tcp %u\n", tcp->Port());
            // Answering before the port file appears, so whoever waits for it can discover at once.
            if (!options.discoveryInterface.empty()) {
                discovery = std::make_unique<qvsim::SimDiscoveryResponder>(device, tcp->Port(),
                                                                           options.discoveryInterface);
                std::printf("discovery %s\n", options.discoveryInterface.c_str());
            }
            // The file is written only after the server and any discovery responder exist.
            if (!options.portFile.empty()) {
                qvsim::SimProgram_WriteFile(options.portFile, std::to_string(tcp->Port()) + "\n");
            }
        }
        if (options.pty) {
            pty = std::make_unique<qvsim::SimPty>(device, options.linkPath);
            // Shows the link when one was asked for, otherwise the terminal's own path.
            std::printf("pty %s\n",
                        options.linkPath.empty() ? pty->SlavePath().c_str() : options.linkPath.c_str());
        }
        // Flushed before blocking, so a reader on a pipe gets every "tcp", "discovery" and "pty"
        // line.
        std::fflush(stdout);
        int received = 0;
        // Waits for one of the blocked stop signals. Which signal arrived is not used; the program
        // then cleans up and exits with 0.
        sigwait(&signals, &received);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qv-sim-device: %s\n", error.what());
        return 1;
    }
    return 0;
}
