// Shares one USB device between processes. "serve" plugs a simulated device into an emulated USB bus
// and opens it the way any program on the library does with sharing left on: the device's link gets a
// sharing server, and this process itself talks to the device as its first client. "read" is a second
// program: it finds the served device through aEther discovery and reads it through the server.
//
// Both discover or answer discovery, so run them inside a private network namespace, e.g.
//   scripts/in-netns sh -c 'build/bin/qv-share-device serve & sleep 2; build/bin/qv-share-device read'

#include "Module.h"
#include "SimDevice.h"
#include "SimEntities.h"
#include "SimProgram.h"
#include "SimUsbBus.h"
#include "SimUsbRig.h"
#include "SystemClass.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

using namespace Korvalen::Quorvanta;

namespace {

const char* const USAGE = "usage: qv-share-device serve [--serial HEX] [--network]\n"
                          "       qv-share-device read [--serial HEX]\n"
                          "  serve      plugs a simulated device into an emulated USB bus, opens it with\n"
                          "             sharing on and serves it until SIGINT or SIGTERM; prints\n"
                          "             \"serving SERIAL on ADDRESS:PORT\" once clients can connect\n"
                          "  read       finds the served device through aEther discovery and reads its\n"
                          "             serial number and model through the server\n"
                          "  --serial   the device's serial number (default 1A2B3C4D)\n"
                          "  --network  serve on this host's first interface and answer beacons there,\n"
                          "             rather than on this machine only\n";

struct Options {
    bool serve = false;
    uint32_t serialNumber = 0x1A2B3C4D;
    bool network = false;
};

Options _parse(int argc, char** argv) {
    if (argc < 2 || (std::strcmp(argv[1], "serve") != 0 && std::strcmp(argv[1], "read") != 0))
        throw std::invalid_argument("serve or read");
    Options options;
    options.serve = std::strcmp(argv[1], "serve") == 0;
    for (int i = 2; i < argc; i++) {
        std::string option = argv[i];
        if (option == "--network" && options.serve) {
            options.network = true;
        } else if (option == "--serial" && i + 1 < argc) {
            options.serialNumber = static_cast<uint32_t>(std::stoul(argv[++i], nullptr, 16));
        } else {
            throw std::invalid_argument(option);
        }
    }
    return options;
}

// The device's serial number and model as this process reads them through its link.
int _read(Module& module, const char* how) {
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    uint8_t model = 0;
    if (system.getSerialNumber(&serial) != aErrNone || system.getModel(&model) != aErrNone) {
        std::fprintf(stderr, "qv-share-device: the device did not answer\n");
        return 1;
    }
    std::printf("device %08X model %u %s\n", serial, model, how);
    return 0;
}

int _serve(const Options& options, char** argv) {
    if (!qvsim::SimUsb_EnterRig(argv))
        return qvsim::SIM_USB_UNAVAILABLE;
    const sigset_t stop = qvsim::SimProgram_BlockStopSignals();
    qvsim::SimDevice device(qvsim::SimIdentity{.serialNumber = options.serialNumber});
    qvsim::SimEntities entities = qvsim::SimEntities::Install(device.Module());
    qvsim::SimUsbBus bus;
    bus.Plug(device);

    Module module(2, uint8_t{0});
    aEtherConfig config;
    config.localOnly = !options.network;
    config.interfaceAddress = 0;
    module.setConfig(config);
    if (module.connect(USB, options.serialNumber) != aErrNone) {
        std::fprintf(stderr, "qv-share-device: cannot open the device\n");
        return 1;
    }
    module.getConfig(&config);
    in_addr address{config.interfaceAddress};
    std::printf("serving %08X on %s:%u\n", options.serialNumber, inet_ntoa(address), config.serverPort);
    if (_read(module, "through its own server") != 0)
        return 1;
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    return module.disconnect() == aErrNone ? 0 : 1;
}

int _readServed(const Options& options) {
    Module module(2, uint8_t{0});
    if (module.connect(AETHER, options.serialNumber) != aErrNone) {
        std::fprintf(stderr, "qv-share-device: no server serves %08X here\n", options.serialNumber);
        return 1;
    }
    return _read(module, "through the sharing server");
}

} // namespace

int main(int argc, char** argv) {
    const Options options =
        qvsim::SimProgram_Options("qv-share-device", USAGE, [&] { return _parse(argc, argv); });
    try {
        return options.serve ? _serve(options, argv) : _readServed(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qv-share-device: %s\n", error.what());
        return 1;
    }
}
