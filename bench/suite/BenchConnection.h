#pragma once

#include "NetworkDevice.h"

#include "Link.h"

// How the application reaches a simulated device on the namespace's network: directly, sharing off.
Korvalen::Quorvanta::aEtherConfig BenchConnection_Direct();
linkSpec BenchConnection_Spec(const qvtest::NetworkDevice& device);
