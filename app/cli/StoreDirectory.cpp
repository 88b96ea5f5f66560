/*
 * Resolves and creates the directory where the updater keeps its files. An empty -i choice falls
 * back to a hidden directory under the user's home, and a fixed subdirectory is then appended in
 * either case. directory is rewritten in place, so the caller reads the final path from it; each
 * failure is reported through the display and returns false.
 */
#include "StoreDirectory.h"

#include "Log.h"
#include "UpdaterStore.h"
#include "aCause.h"
#include "aDirectory.h"

#include <string>

namespace {

constexpr size_t HOME_BUFFER_SIZE = 2048;
constexpr uint16_t STORE_DIRECTORY_MODE = 0755;
const char* const STORAGE_DIRECTORY_NAME = ".korvalen";
const char* const STORE_DIRECTORY_NAME = "updater";

} // namespace

bool ResolveStoreDirectory(UpdaterDisplayInterface& display, std::string& directory) {
    if (directory.empty()) {
        char home[HOME_BUFFER_SIZE];
        aErr err = aDirectory_GetHomeDirectory(home, sizeof(home));
        if (err != aErrNone) {
            Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", err);
            display.message(UpdaterDisplayInterface::Level::ERROR,
                            "Could not find the home directory; name a storage directory with -i");
            return false;
        }
        directory = BuildPath({home, STORAGE_DIRECTORY_NAME});
    }
    // This runs after the home fallback too, so the result always ends in the store subdirectory.
    // If ensuring it fails, directory already holds this rewritten path.
    directory = BuildPath({directory.c_str(), STORE_DIRECTORY_NAME});
    if (aDirectory_Ensure(directory.c_str(), STORE_DIRECTORY_MODE) != aErrNone) {
        FailureStep step("store", 0);
        display.failure(aCause_Code(), "Could not find updater directory at " + directory, aCause_Text());
        return false;
    }
    return true;
}
