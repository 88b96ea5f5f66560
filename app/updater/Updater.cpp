/*
 * Builds an Updater from its server URL, store directory and display, and sets how firmware is
 * sent. Two helpers turn a store that cannot be opened, or a BIRD file that cannot serve a use,
 * into an error line on the display and a null or false result for the calling operation.
 */
#include "Updater.h"

#include "BirdFile.h"
#include "BirdImageCheck.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterStore.h"

#include <stdexcept>

Updater::Updater(const std::string& serverUrl, const std::string& storeDirectory,
                 UpdaterDisplayInterface& display)
    : serverUrl(serverUrl), storeDirectory(storeDirectory), display(display) {}

void Updater::Set_UEIBytes_Load(bool flag) {
    useUEIBytes = flag;
}

std::unique_ptr<UpdaterStore> Updater::_createUpdaterStore(UpdaterDisplayInterface& display,
                                                           const std::string& storeDirectory,
                                                           const char* caller) {
    try {
        // Only std::runtime_error is caught; the caller's name goes into the message so the
        // display tells which operation lost its store.
        return std::make_unique<UpdaterStore>(storeDirectory);
    } catch (const std::runtime_error& error) {
        display.message(UpdaterDisplayInterface::Level::ERROR,
                        "Failed to Create UpdaterStore in: %s - Exception: %s", caller, error.what());
        return nullptr;
    }
}

bool Updater::_usable(UpdaterDisplayInterface& display, const BirdFile& file, BirdUse use) {
    std::string problem = BirdFileProblem(file, use);
    if (problem.empty())
        return true;
    display.message(UpdaterDisplayInterface::Level::ERROR, "The bird file %s cannot be used: %s",
                    file.path.c_str(), problem.c_str());
    return false;
}
