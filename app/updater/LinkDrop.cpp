#include "LinkDrop.h"

#include "aPause.h"
#include "aTime.h"

#include <algorithm>
#include <chrono>

namespace updater_detail {

namespace {

// The library tells nobody when a link drops, so the link is looked at this often.
constexpr std::chrono::milliseconds LINK_POLL{10};

} // namespace

bool _await_link_drop(const Korvalen::Quorvanta::Module& module, uint32_t protocolMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(aPause_Ms(protocolMs));
    while (module.isConnected()) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return false;
        const auto step = std::min(LINK_POLL, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        aTime_MSSleep(static_cast<uint64_t>(step.count()));
    }
    return true;
}

} // namespace updater_detail
