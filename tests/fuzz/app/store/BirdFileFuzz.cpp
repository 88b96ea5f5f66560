// A BIRD file as it comes from a download or the store: any bytes at all.
#include "BirdExercise.h"
#include "FuzzSupport.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = FuzzScratchPath("input.bird");
    FuzzWriteFile(path, data, size);
    ExerciseBirdFile(path);
    return 0;
}
