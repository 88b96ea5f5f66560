#ifndef UPDATER_STOREDDEVICE_H
#define UPDATER_STOREDDEVICE_H

#include "UpdateHistory.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// What the store holds of one device, as -I shows it: its settings (what discovery saw, the latest
// download and installation) and the attempts of its update history, oldest first.
struct StoredDevice {
    uint32_t serial = 0;
    std::string directory;
    std::map<std::string, std::string> settings;
    std::vector<HistoryRecord> history;
};

#endif
