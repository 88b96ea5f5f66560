#ifndef UPDATER_BIRDFILECHECK_H
#define UPDATER_BIRDFILECHECK_H

#include "BirdFileReport.h"

#include <string>

// Reads the file at path and says what it holds and what it can be used for; never throws.
BirdFileReport CheckBirdFile(const std::string& path);

#endif
