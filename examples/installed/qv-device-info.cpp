// Reads a device reached over TCP/IP at a known address and port through the device library's object
// model: its serial number, model, firmware version and name.
// usage: qv-device-info ADDRESS PORT

#include "Module.h"
#include "SystemClass.h"
#include "aDefs.h"
#include "aError.h"
#include "aVersion.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>

using namespace Korvalen::Quorvanta;

namespace {

// Where the module starts; with networking mode on, connecting adopts the device's own address.
constexpr uint8_t PROVISIONAL_ADDRESS = 2;
constexpr uint8_t ANY_MODEL = 0;
constexpr size_t NAME_CAPACITY = 64;

bool _parse(int argc, char** argv, linkSpec* spec) {
    if (argc != 3)
        return false;
    in_addr address{};
    char* end = nullptr;
    const unsigned long port = std::strtoul(argv[2], &end, 10);
    if (inet_pton(AF_INET, argv[1], &address) != 1 || *end != '\0' || port == 0 || port > 0xFFFF)
        return false;
    *spec = linkSpec{};
    spec->type = TCPIP;
    spec->ip.ipAddress = address.s_addr;
    spec->ip.ipPort = static_cast<uint32_t>(port);
    return true;
}

// False, after saying so, when the device did not answer what was asked of it.
bool _answered(aErr error, const char* what) {
    if (error != aErrNone)
        std::fprintf(stderr, "qv-device-info: reading the %s: %s\n", what, aError_GetErrorDescription(error));
    return error == aErrNone;
}

int _print(Module& module) {
    SystemClass system;
    system.init(&module, 0);
    uint32_t serialNumber = 0;
    uint8_t model = 0;
    uint32_t version = 0;
    uint8_t name[NAME_CAPACITY];
    size_t nameLength = 0;
    if (!_answered(system.getSerialNumber(&serialNumber), "serial number") ||
        !_answered(system.getModel(&model), "model") || !_answered(system.getVersion(&version), "version") ||
        !_answered(system.getName(name, sizeof name, &nameLength), "name"))
        return 1;
    char versionText[16];
    aVersion_ParseString(version, versionText, sizeof versionText);
    std::printf("serial number: %08X\n", serialNumber);
    std::printf("model: %s (%u)\n", aDefs_GetModelName(model), model);
    std::printf("firmware: %s\n", versionText);
    std::printf("name: %.*s\n", static_cast<int>(nameLength), reinterpret_cast<const char*>(name));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    linkSpec spec;
    if (!_parse(argc, argv, &spec)) {
        std::fprintf(stderr, "usage: qv-device-info ADDRESS PORT   (an IPv4 address and a TCP port)\n");
        return 2;
    }
    Module module(PROVISIONAL_ADDRESS, ANY_MODEL);
    aErr error = module.connectFromSpec(spec);
    if (error != aErrNone) {
        std::fprintf(stderr, "qv-device-info: cannot connect to %s:%s: %s\n", argv[1], argv[2],
                     aError_GetErrorDescription(error));
        return 1;
    }
    const int status = _print(module);
    module.disconnect();
    return status;
}
