#include "StoreDirectory.h"

#include "Log.h"
#include "UpdaterStore.h"
#include "aDirectory.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

constexpr size_t HOME_BUFFER_SIZE = 2048;
constexpr uint16_t STORE_DIRECTORY_MODE = 0755;
const char* const STORAGE_DIRECTORY_NAME = ".korvalen";
const char* const STORE_DIRECTORY_NAME = "updater";

// Why the directory at path could not be had: the first part of it that is no directory, or the
// system's error for the first part that could not be reached or made; code takes its code.
std::string _why_no_directory(const std::string& path, aErr& code) {
    code = aErrPermission;
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string part = path.substr(0, end);
        struct stat status {};
        if (::stat(part.c_str(), &status) == 0) {
            if (!S_ISDIR(status.st_mode)) {
                code = aErrParam;
                return part + " is not a directory";
            }
        } else if (errno != ENOENT) {
            code = aError_FromSystem(errno);
            return "cannot reach " + part + ": " + std::strerror(errno);
        } else if (::mkdir(part.c_str(), STORE_DIRECTORY_MODE) != 0) {
            code = aError_FromSystem(errno);
            return "cannot make " + part + ": " + std::strerror(errno);
        }
        if (end == std::string::npos)
            return "it could not be made";
    }
}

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
    directory = BuildPath({directory.c_str(), STORE_DIRECTORY_NAME});
    if (aDirectory_Ensure(directory.c_str(), STORE_DIRECTORY_MODE) != aErrNone) {
        FailureStep step("store", 0);
        aErr code = aErrNone;
        const std::string cause = _why_no_directory(directory, code);
        display.failure(code, "Could not find updater directory at " + directory, cause);
        return false;
    }
    return true;
}
