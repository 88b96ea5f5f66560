#include "LinkDrop.h"

#include "aTime.h"

#include <algorithm>
#include <chrono>

namespace updater_detail {

namespace {

// The library tells nobody when a link drops, so the link is looked at this often.
constexpr std::chrono::milliseconds LINK_POLL{10};

} // namespace

void _await_link_drop(const Korvalen::Quorvanta::Module& module, uint32_t boundMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(boundMs);
    for (Clock::time_point now = Clock::now(); module.isConnected() && now < deadline; now = Clock::now()) {
        const auto step = std::min(LINK_POLL, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        aTime_MSSleep(static_cast<uint64_t>(step.count()));
    }
}

} // namespace updater_detail
