#ifndef UPDATER_BIRDFILECHECK_H
#define UPDATER_BIRDFILECHECK_H

#include "BirdFileReport.h"
#include "aError.h"

#include <string>

// Why a file cannot be loaded as a BIRD file (the system's error, not a BIRD file, a container that does
// not unpack): its code and its cause; aErrNone and empty when it loads.
struct BirdLoadProblem {
    aErr code = aErrNone;
    std::string cause;
};
BirdLoadProblem BirdFileUnreadable(const std::string& path);
// Reads the file at path and says what it holds and what it can be used for; never throws.
BirdFileReport CheckBirdFile(const std::string& path);

#endif
