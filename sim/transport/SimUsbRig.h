#pragma once

namespace qvsim {

// The exit status of a program that cannot emulate USB here (CTest's skip status).
constexpr int SIM_USB_UNAVAILABLE = 77;

// The library umockdev redirects a process's device access with: QV_USB_PRELOAD when set, else
// libumockdev-preload.so.0.
const char* SimUsb_PreloadLibrary();
// True when the preload library is loaded into this process.
bool SimUsb_PreloadActive();

// Makes this program run under the preload: returns true when it does already; otherwise
// re-executes it (same arguments) with the preload added to LD_PRELOAD and does not return, or, when
// the preload cannot be had, says why on stderr and returns false. Children started afterwards
// inherit LD_PRELOAD, and UMOCKDEV_DIR once a bus exists, and so see the bus too.
bool SimUsb_EnterRig(char** argv);

} // namespace qvsim
