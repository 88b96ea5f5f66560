#ifndef QV_FUZZ_BIRDEXERCISE_H
#define QV_FUZZ_BIRDEXERCISE_H

#include <string>

// Loads the BIRD file at path and puts it through everything the updater does with a file it loaded:
// the info fields, the checks for every use, personalisation and decoding.
void ExerciseBirdFile(const std::string& path);

#endif
