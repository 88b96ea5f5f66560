// Serves simulated devices on an emulated USB bus, or behind kernel-driver nodes, while a command runs
// under the rig, and exits with the command's status.

#include "SimArguments.h"
#include "SimDevice.h"
#include "SimEntities.h"
#include "SimProgram.h"
#include "SimPty.h"
#include "SimUpgradeOptions.h"
#include "SimUsbBus.h"
#include "SimUsbRig.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <optional>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <vector>

// The environment passed to the spawned command, which includes the LD_PRELOAD that
// SimUsb_EnterRig set.
extern char** environ;

namespace {

const char* const USAGE =
    "usage: qv-sim-usb [--serial HEX[:MODEL]]... [--node HEX[:MODEL]]... [--model N]\n"
    "                  [--upgrade on|ITEM,...] -- COMMAND [ARGUMENT...]\n"
    "  --serial   a device on emulated USB: vendor 3a7c, product id MODEL, serial string HEX\n"
    "  --node     a device behind its kernel-driver node /dev/quorvanta.HEX (seen by COMMAND only)\n"
    "  --model    the model of devices given without one (default 13)\n"
    "  --upgrade  the upgrade entity on every device (see sim/device/README.md); a device whose loader\n"
    "             starts comes back on USB with product id 0x4000 | MODEL\n"
    "COMMAND and its children see the devices through umockdev's preload. Exit status: COMMAND's,\n"
    "2 for bad options, 77 where USB cannot be emulated.\n";

// Returned when the command cannot be started at all.
constexpr int CANNOT_RUN = 127;

struct DeviceOption {
    uint32_t serialNumber = 0;
    std::optional<uint8_t> model;
    bool kernelNode = false;
};

struct Options {
    std::vector<DeviceOption> devices;
    // The model of a default SimIdentity, used by every device given without ":MODEL".
    uint8_t model = qvsim::SimIdentity{}.model;
    std::optional<qvsim::SimUpgradeOptions> upgrade;
    std::vector<std::string> command;
};

// One simulated device with what it is served with.
struct Served {
    explicit Served(const qvsim::SimIdentity& identity) : device(identity) {}
    qvsim::SimDevice device;
    std::shared_ptr<qvsim::SimUpgradeEntity> upgrade;
};

// HEX[:MODEL]
DeviceOption _device(const std::string& text, bool kernelNode) {
    // Without a colon the whole text is the serial number and the model stays unset, so it falls
    // back to --model. For example, "1A2B:7" gives serial 0x1A2B and model 7.
    DeviceOption device;
    size_t colon = text.find(':');
    device.serialNumber =
        static_cast<uint32_t>(qvsim::SimArguments_Number(text.substr(0, colon), 16, 0xFFFFFFFF));
    if (colon != std::string::npos) {
        device.model = static_cast<uint8_t>(qvsim::SimArguments_Number(text.substr(colon + 1), 0, 0xFF));
    }
    device.kernelNode = kernelNode;
    return device;
}

Options _parse(int argc, char** argv) {
    Options options;
    int i = 1;
    // Option parsing stops at the first "--" found where an option is expected.
    for (; i < argc && std::string(argv[i]) != "--"; ++i) {
        std::string option = argv[i];
        if (i + 1 >= argc) {
            throw std::invalid_argument(option);
        }
        std::string value = argv[++i];
        if (option == "--serial" || option == "--node") {
            options.devices.push_back(_device(value, option == "--node"));
        } else if (option == "--model") {
            options.model = static_cast<uint8_t>(qvsim::SimArguments_Number(value, 0, 0xFF));
        } else if (option == "--upgrade") {
            options.upgrade = qvsim::SimUpgradeOptions::Parse(value);
        } else {
            throw std::invalid_argument(option);
        }
    }
    // Skips the "--". With no "--", i equals argc, min gives argc, and the command is empty, which
    // is rejected. For example, "--serial 1A -- ls -l" stops at i = 3, giving the command {"ls",
    // "-l"}.
    options.command.assign(argv + std::min(i + 1, argc), argv + argc);
    if (options.command.empty()) {
        throw std::invalid_argument("no command");
    }
    if (options.devices.empty()) {
        throw std::invalid_argument("no device");
    }
    return options;
}

// Zero until the command has been spawned, so a signal that arrives earlier is caught and
// forwarded nowhere. It is volatile sig_atomic_t so the handler can read it.
volatile sig_atomic_t child = 0;

// The command hears what would have stopped the rig, and the rig outlives it to clean up.
void _forward(int signal) {
    // Because a handler is installed, these signals no longer end the rig itself; they only reach
    // the command.
    if (child > 0) {
        ::kill(child, signal);
    }
}

int _run(const std::vector<std::string>& command) {
    struct sigaction forward {};
    forward.sa_handler = _forward;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(signal, &forward, nullptr);
    }
    std::vector<char*> arguments;
    for (const auto& argument : command) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH and returns its error as a value rather than setting errno, which
    // is why failed is passed to strerror.
    int failed = ::posix_spawnp(&pid, arguments[0], nullptr, nullptr, arguments.data(), environ);
    if (failed != 0) {
        std::fprintf(stderr, "qv-sim-usb: cannot run %s: %s\n", arguments[0], std::strerror(failed));
        return CANNOT_RUN;
    }
    child = pid;
    int status = 0;
    // A forwarded signal can interrupt waitpid, so it is retried until the child is reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A command killed by a signal reports 128 plus the signal number. For example, SIGTERM (15)
    // gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

int main(int argc, char** argv) {
    const Options options =
        qvsim::SimProgram_Options("qv-sim-usb", USAGE, [&] { return _parse(argc, argv); });
    // Options are parsed before this call, so bad options are reported without running the program
    // a second time under the preload.
    if (!qvsim::SimUsb_EnterRig(argv)) {
        return qvsim::SIM_USB_UNAVAILABLE;
    }
    try {
        // Declared in this order so that the adapters go before the bus, and the bus before the devices.
        std::list<Served> served;
        qvsim::SimUsbBus bus;
        std::list<std::unique_ptr<qvsim::SimPty>> nodes;
        for (const auto& option : options.devices) {
            qvsim::SimIdentity identity;
            identity.serialNumber = option.serialNumber;
            identity.model = option.model.value_or(options.model);
            Served& device = served.emplace_back(identity);
            auto entities = qvsim::SimEntities::Install(device.device.Module());
            if (options.upgrade) {
                device.upgrade = options.upgrade->Install(device.device.Module(), entities);
            }
            if (option.kernelNode) {
                // Devices behind a kernel-driver node are served by the bus but are not plugged
                // onto USB.
                nodes.push_back(bus.ServeKernelNode(device.device));
                continue;
            }
            qvsim::SimUsbPlug plug = qvsim::SimUsbPlug::Of(identity);
            if (device.upgrade) {
                // The lambda holds the entity's shared_ptr, which keeps it alive as long as the
                // plug. A device in its loader phase comes back with the loader product id; for
                // example, model 13 gives 0x400D.
                plug.runsLoader = [upgrade = device.upgrade] {
                    return upgrade->CurrentPhase() == qvsim::SimUpgradeEntity::Phase::Loader;
                };
            }
            bus.Plug(device.device, plug);
        }
        // The rig's objects are destroyed only after the command has exited.
        return _run(options.command);
    } catch (const qvsim::SimUsbUnavailable& error) {
        std::fprintf(stderr, "qv-sim-usb: %s\n", error.what());
        return qvsim::SIM_USB_UNAVAILABLE;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qv-sim-usb: %s\n", error.what());
        return 1;
    }
}
