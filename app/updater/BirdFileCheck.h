#ifndef UPDATER_BIRDFILECHECK_H
#define UPDATER_BIRDFILECHECK_H

#include "BirdFileReport.h"

#include <string>

// Why the file at path cannot be loaded as a BIRD file (the system's error, not a BIRD file, a container
// that does not unpack); empty when it loads.
std::string BirdFileUnreadable(const std::string& path);
// Reads the file at path and says what it holds and what it can be used for; never throws.
BirdFileReport CheckBirdFile(const std::string& path);

#endif
