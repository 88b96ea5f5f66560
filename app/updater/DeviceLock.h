#ifndef UPDATER_DEVICELOCK_H
#define UPDATER_DEVICELOCK_H

#include "aError.h"

#include <cstdint>
#include <string>
#include <vector>

// One updater at a time per device, across every process and store of the host: a lock file per serial
// number in a directory all users share (QV_LOCK_DIR, else /run/lock, else the system's temporary
// directory). The kernel drops the lock when its holder ends, however it ends, so a crashed run never
// leaves a device locked. Files are never removed: removing one while another process waits on it would
// let two holders exist at once.
class DeviceLock {
public:
    DeviceLock() = default;
    ~DeviceLock();
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    // Takes the device's lock as well, at once or not at all: aErrBusy when another holder has it, with
    // the holder's process and the file in cause; another code when the lock file cannot be had.
    aErr Take(uint32_t serial, std::string& cause);
    // Gives every lock taken back.
    void Release();

    // Where the lock files are.
    static std::string Directory();
    static std::string PathFor(uint32_t serial);

private:
    std::vector<int> held;
};

#endif
