// A BIRD file as it comes from a download or the store: any bytes at all. Scanned as a download arrives,
// in pieces of uneven sizes, it must be judged as loading it whole judges it.
#include "BirdExercise.h"
#include "BirdFile.h"
#include "BirdImageCheck.h"
#include "BirdStreamScan.h"
#include "FuzzSupport.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

constexpr size_t LONGEST_PIECE = 5000;

void _check_scan(const uint8_t* data, size_t size) {
    BirdFile file;
    bool loaded = file.Load(data, size);
    BirdStreamScan scan;
    for (size_t start = 0, i = 0; start < size; i++) {
        size_t piece = std::min(1 + (i * 7919 + size) % LONGEST_PIECE, size - start);
        scan.Take(data + start, piece);
        start += piece;
    }
    FuzzCheck(scan.IsBird() == BirdFile::VerifyHeader(data, size),
              "the scan tests the header as a load does");
    FuzzCheck(scan.WellFormed() == (loaded && file.wellFormed),
              "the scan finds the file whole as a load does");
    FuzzCheck(!scan.WellFormed() ||
                  BirdStructureProblem(true, scan.Blocks()) == BirdFileProblem(file, BirdUse::STORE),
              "the scan finds the problem a load finds");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = FuzzScratchPath("input.bird");
    FuzzWriteFile(path, data, size);
    ExerciseBirdFile(path);
    _check_scan(data, size);
    return 0;
}
