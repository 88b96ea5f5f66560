/*
 * Prints one device's build list through the display as an aligned two-column table. Rows are
 * ordered by the server request's version sorting, and an empty list gives a single line instead.
 */
#include "ResultPrinters.h"
#include "UpdateServerRequest.h"

namespace updater_detail {

void _display_builds(UpdaterDisplayInterface& display, const std::map<std::string, std::string>& builds,
                     uint32_t serial) {
    if (builds.empty()) {
        display.message(UpdaterDisplayInterface::INFO, "No builds found for device [%08X]", serial);
        return;
    }
    display.message(UpdaterDisplayInterface::INFO, "Build List for device [%08X]:\n", serial);
    // %-15.15s both pads and cuts each column to 15 characters, so a longer build or version text
    // is truncated rather than shifting the columns.
    display.message(UpdaterDisplayInterface::INFO, "%-15.15s\t%-15.15s", "Build", "Version");
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
        display.message(UpdaterDisplayInterface::INFO, "%-15.15s\t%-15.15s", build.c_str(), version.c_str());
}

} // namespace updater_detail
