/*
 * Builds how the bench reaches a simulated device: a config with sharing and fallback off, and a
 * TCP/IP spec giving the device's serial number, the namespace address and the server's port.
 */
#include "BenchConnection.h"

Korvalen::Quorvanta::aEtherConfig BenchConnection_Direct() {
    Korvalen::Quorvanta::aEtherConfig config;
    config.sharingEnabled = false;
    config.allowFallback = false;
    return config;
}

linkSpec BenchConnection_Spec(const qvtest::NetworkDevice& device) {
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = device.device.Identity().serialNumber;
    spec.ip.ipAddress = qvtest::NetnsAddress();
    spec.ip.ipPort = device.server.Port();
    return spec;
}
