#ifndef UPDATER_LINKDROP_H
#define UPDATER_LINKDROP_H

#include "Module.h"

#include <cstdint>

namespace updater_detail {

// A device restarting (into its loader, or into new firmware) drops its link within a pause the protocol
// allows; the wait ends as soon as the link is seen gone, and at the pause (taken through the pause seam)
// at the latest. True when the link dropped.
bool _await_link_drop(const Korvalen::Quorvanta::Module& module, uint32_t protocolMs);

} // namespace updater_detail

#endif
