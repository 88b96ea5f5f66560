// A client process of a sharing server on this machine: sends COUNT debug echoes tagged with TAG through
// a Link of type AETHER, one after the other, and checks that each reply is its own and in order.
// Prints "ok COUNT", or what went wrong (exit status 1).

#include "Link.h"

#include <cstdio>
#include <cstdlib>

using namespace Korvalen::Quorvanta;

namespace {

constexpr uint8_t ADDRESS = 2;
constexpr uint8_t ECHO = 23;

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: qv-share-client PORT COUNT TAG\n");
        return 2;
    }
    linkSpec spec{};
    spec.type = AETHER;
    spec.ip.ipAddress = aETHER_LOOPBACK_ADDRESS;
    spec.ip.ipPort = static_cast<uint32_t>(std::atoi(argv[1]));
    const int count = std::atoi(argv[2]);
    const auto tag = static_cast<uint8_t>(std::atoi(argv[3]));
    Link link(spec, "share-client");
    if (link.connect() != aErrNone) {
        std::printf("cannot connect\n");
        return 1;
    }
    for (int i = 0; i < count; i++) {
        const uint8_t request[] = {tag, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        uint8_t reply[28] = {};
        uint8_t length = 1;
        const uint8_t match[] = {ECHO};
        if (link.sendPacket(ADDRESS, ECHO, sizeof request, request) != aErrNone ||
            link.receivePacket(ADDRESS, match, &length, reply) != aErrNone) {
            std::printf("no reply to request %d\n", i);
            return 1;
        }
        if (length != 4 || reply[1] != tag || reply[2] != request[1] || reply[3] != request[2]) {
            std::printf("request %d of %u got %02X %02X %02X\n", i, tag, reply[1], reply[2], reply[3]);
            return 1;
        }
    }
    std::printf("ok %d\n", count);
    return 0;
}
