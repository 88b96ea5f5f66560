#ifndef UPDATER_LINKDROP_H
#define UPDATER_LINKDROP_H

#include "Module.h"

#include <cstdint>

namespace updater_detail {

// A device restarting (into its loader, or into new firmware) drops its link; the wait ends as soon as
// the link is seen gone, and after boundMs at the latest.
void _await_link_drop(const Korvalen::Quorvanta::Module& module, uint32_t boundMs);

} // namespace updater_detail

#endif
