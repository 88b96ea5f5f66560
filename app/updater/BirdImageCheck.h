#ifndef UPDATER_BIRDIMAGECHECK_H
#define UPDATER_BIRDIMAGECHECK_H

#include "BirdFile.h"

#include <string>
#include <vector>

// What a BIRD file is about to be used for; each use needs more of it than merely loading.
enum class BirdUse {
    STORE,           // kept in the store as a build
    UPDATE,          // installed on a running device: a loader, then firmware
    RECOVERY_LOADER, // its loader placed in an i.MX boot ROM's RAM
    RECOVERY_IMX,    // its firmware installed through the i.MX recovery loader
    RECOVERY_LPC,    // its firmware written into an LPC17xx's flash through the boot ROM
};

// A block type as a person reads it: "loader", "firmware", "serial-number places", ...
const char* BirdBlockKind(uint8_t type);
// Why the file cannot serve the use, naming the first thing wrong; empty when it can. Checked whole
// before anything reaches a device, so a bad file never leaves one half-written.
std::string BirdFileProblem(const BirdFile& file, BirdUse use);
// The part of it that every use shares: whether the blocks fit the file as it describes them and each is
// long enough to mean anything. Needs only the blocks' types and lengths.
std::string BirdStructureProblem(bool wellFormed, const std::vector<BirdBlock>& blocks);

#endif
