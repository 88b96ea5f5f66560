/*
 * Loads the BIRD file at path and, only if the load succeeds, calls its info getters and
 * validators and asks BirdFileProblem about each of the five uses. It then personalises the file,
 * rewrites its vector checksum and decodes its firmware blocks. The one assertion ties
 * personalisation to the UPDATE verdict.
 */
#include "BirdExercise.h"

#include "BirdFile.h"
#include "BirdImageCheck.h"
#include "FuzzSupport.h"

namespace {

constexpr BirdUse USES[] = {BirdUse::STORE, BirdUse::UPDATE, BirdUse::RECOVERY_LOADER, BirdUse::RECOVERY_IMX,
                            BirdUse::RECOVERY_LPC};
constexpr uint8_t PATTERN[] = {0x4D, 0x3C, 0x2B, 0x1A};

} // namespace

void ExerciseBirdFile(const std::string& path) {
    BirdFile file;
    file.path = path;
    if (!file.Load())
        return;
    file.GetVersion();
    file.GetBuild();
    file.GetSerialNumber();
    file.ValidateModel("USBSwitch");
    file.ValidateData(PATTERN, sizeof PATTERN);
    bool updatable = false;
    for (BirdUse use : USES) {
        std::string problem = BirdFileProblem(file, use);
        // Only the UPDATE verdict is kept, and an empty problem string means the file passed. It
        // is taken before ReplaceSerialNumber changes the file.
        if (use == BirdUse::UPDATE)
            updatable = problem.empty();
    }
    bool personalised = file.ReplaceSerialNumber(0x1A2B3C4D);
    // A generic file that passed the check for an update must take the device's serial number.
    FuzzCheck(!updatable || !file.hasSerialNumberBlock || personalised,
              "a generic file fit for an update can be personalised");
    file.ReplaceVectorChecksum();
    file.DecodeFirmwareBlocks({0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210});
}
