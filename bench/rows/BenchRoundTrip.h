#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Korvalen::Quorvanta {
class Module;
}

// Round trips with a simulated device, in microseconds each; empty when one fails.

// The bare floor: the debug echo written and read back on a TCP socket of its own to the device's server
// at the IPv4 address (network byte order) and port, with no link engine on this side.
std::vector<double> BenchRoundTrip_Echo(uint32_t address, uint16_t port, size_t count);
// A UEI get (the model) on a connected module, as the application asks.
std::vector<double> BenchRoundTrip_ModelGets(Korvalen::Quorvanta::Module& module, size_t count);
// The same on a module opened by USB with network sharing on or off; the USB context is ended afterwards.
std::vector<double> BenchRoundTrip_UsbModelGets(uint32_t serialNumber, bool sharing, size_t count);
