/*
 * Times round trips with a simulated device three ways: a bare debug echo on a TCP socket of its
 * own, repeated model gets on a module already connected, and the same gets on a module it opens
 * over USB itself. Each function returns one figure in microseconds per request, or an empty
 * vector as soon as any request fails, so callers can read empty as not measured.
 */
#include "BenchRoundTrip.h"

#include "Module.h"
#include "SimDebugEntity.h"
#include "SystemClass.h"
#include "libusb_context.h"

#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The same address goes in the echo request's first byte and to the module opened over USB.
constexpr uint8_t ADDRESS = 2;

double _microsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

bool _echo(int fd) {
    const uint8_t request[] = {ADDRESS, 2, qvsim::SimDebugEntity::COMMAND, 0x5A};
    if (write(fd, request, sizeof request) != ssize_t(sizeof request)) {
        return false;
    }
    // The reply is taken as exactly as many bytes as the request; only its arrival is timed, its
    // content is not checked.
    uint8_t reply[sizeof request];
    for (size_t got = 0; got < sizeof reply;) {
        const ssize_t n = read(fd, reply + got, sizeof reply - got);
        // Zero means the server closed the socket and a negative count an error; either one ends
        // the round trip as failed.
        if (n <= 0) {
            return false;
        }
        got += size_t(n);
    }
    return true;
}

} // namespace

std::vector<double> BenchRoundTrip_Echo(uint32_t address, uint16_t port, size_t count) {
    std::vector<double> micros;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = address;
    int on = 1;
    // With Nagle's algorithm off, each small request is sent at once instead of waiting to be
    // merged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        close(fd);
        return micros;
    }
    for (size_t i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (!_echo(fd)) {
            // One failed echo throws away the timings gathered so far, so a partial run never
            // looks like a result.
            micros.clear();
            break;
        }
        micros.push_back(_microsSince(start));
    }
    close(fd);
    return micros;
}

std::vector<double> BenchRoundTrip_ModelGets(Korvalen::Quorvanta::Module& module, size_t count) {
    Korvalen::Quorvanta::SystemClass system;
    // The system entity is bound to index 0 of the given module, which must already be connected.
    system.init(&module, 0);
    std::vector<double> micros;
    for (size_t i = 0; i < count; ++i) {
        uint8_t model = 0;
        const auto start = Clock::now();
        if (system.getModel(&model) != aErrNone) {
            return {};
        }
        micros.push_back(_microsSince(start));
    }
    return micros;
}

std::vector<double> BenchRoundTrip_UsbModelGets(uint32_t serialNumber, bool sharing, size_t count) {
    std::vector<double> micros;
    {
        Korvalen::Quorvanta::Module module(ADDRESS, uint8_t{0});
        Korvalen::Quorvanta::aEtherConfig config;
        config.sharingEnabled = sharing;
        // Without fallback, a failed USB connect stays a failure and gives an empty result.
        config.allowFallback = false;
        module.setConfig(config);
        if (module.connect(USB, serialNumber) == aErrNone) {
            micros = BenchRoundTrip_ModelGets(module, count);
        }
    }
    Quorvanta_libusb_exit();
    return micros;
}
