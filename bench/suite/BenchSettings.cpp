// Which groups of rows a run measures.
#include "BenchSuite.h"

#include <algorithm>

// The names --only accepts; round-trips and link-stop are left out because they always run.
const std::vector<std::string> BENCH_CHOSEN_GROUPS = {
    "connect",   "update",      "download",     "discovery",  "usb",
    "link-idle", "stream-rate", "lpc-recovery", "share-rate", "fleet"};

// An empty list wants every group; otherwise only an exact name match does.
bool BenchSettings_Wants(const BenchSettings& settings, const std::string& group) {
    return settings.only.empty() ||
           std::find(settings.only.begin(), settings.only.end(), group) != settings.only.end();
}
