// The container inside a BIRD file: the input is wrapped into a file whose header and zlib stream are
// sound, so that the fuzzing goes into the blocks rather than stopping at the compression.
#include "BirdExercise.h"
#include "BirdWriter.h"
#include "FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = FuzzScratchPath("container.bird");
    std::vector<uint8_t> file = BirdWriter::Wrap(std::vector<uint8_t>(data, data + size));
    FuzzWriteFile(path, file.data(), file.size());
    ExerciseBirdFile(path);
    return 0;
}
