// LPC17xx recovery of an image through the simulated boot ROM paced at a real line's rate, beside the
// time the image's uuencoded lines alone take on that line: what the protocol's commands, checksums and
// waits add to the bytes that must cross.
// Usage: bench_lpc_recovery [KiB, default 256] [baud, default 115200]
#include "BenchRow.h"
#include "BirdWriter.h"
#include "LpcBootRomPty.h"
#include "LpcIsp.h"
#include "RunProcess.h"
#include "TempDirectory.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint32_t SERIAL = 0x2C3D4E5F;
constexpr uint32_t PIECE_BYTES = 4096;
constexpr uint32_t LINE_BYTES = 45;
constexpr double BITS_PER_CHARACTER = 10;
constexpr double GOAL_RATIO = 1.3;
constexpr int RUN_BOUND_MS = 30 * 60 * 1000;

// Characters of the uuencoded data lines of an image, line ends included: the image goes to RAM in pieces
// of at most 4096 bytes, each as lines of at most 45 bytes, one count character and four for every three
// bytes.
double _uuencoded_characters(uint32_t imageBytes) {
    double characters = 0;
    for (uint32_t piece = 0; piece < imageBytes; piece += PIECE_BYTES) {
        uint32_t pieceBytes = std::min(PIECE_BYTES, imageBytes - piece);
        for (uint32_t line = 0; line < pieceBytes; line += LINE_BYTES) {
            uint32_t lineBytes = std::min(LINE_BYTES, pieceBytes - line);
            characters += 1 + 4 * ((lineBytes + 2) / 3) + 2;
        }
    }
    return characters;
}

} // namespace

int main(int argc, char** argv) {
    const bool rows = BenchRow_Wanted(argc, argv);
    const uint32_t imageBytes = (argc > 1 ? std::atoi(argv[1]) : 256) * 1024;
    const uint32_t baud = argc > 2 ? std::atoi(argv[2]) : 115200;
    if (imageBytes == 0 || imageBytes > 0x78000 || baud == 0) {
        std::fprintf(stderr, "usage: bench_lpc_recovery [KiB, 1 to 480] [baud]\n");
        return 2;
    }
    TempDirectory temp;
    qvsim::LpcIsp isp;
    const qvsim::LpcIdentity identity;
    const Fingerprint key = {identity.serial[0], identity.serial[1], identity.serial[2], identity.serial[3]};
    const std::string file = temp / "recovery.bird";
    BirdWriter()
        .AddCode(BirdWriter::TYPE_FIRMWARE, 0,
                 BirdWriter::EncodeRecoveryImage(BirdWriter::PatternImage(imageBytes, 1), key))
        .AddCode(BirdWriter::TYPE_FIRMWARE, 0x78000, {1, 2, 3, 4})
        .AddInfo(1, "1.0.1", SERIAL, "USBSwitch")
        .Write(file);
    qvsim::LpcBootRomPty pty(isp, baud);

    char serial[9];
    std::snprintf(serial, sizeof serial, "%08X", SERIAL);
    const auto start = std::chrono::steady_clock::now();
    // A server nobody answers at: with a file given, the recovery never asks one.
    ProcessResult run = RunProcess(UPDATER_PATH,
                                   {"-U", "-t", "RECOVER", "-s", pty.SlavePath(), "-f", file, "-d", serial,
                                    "-o", std::to_string(baud), "-u", "127.0.0.1:9", "-i", temp / "store"},
                                   RUN_BOUND_MS);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (run.status != 0 || !isp.AwaitStarted(std::chrono::seconds(5))) {
        std::fprintf(stderr, "the recovery failed (status %d):\n%s%s", run.status, run.out.c_str(),
                     run.err.c_str());
        return 1;
    }
    const double floor = _uuencoded_characters(imageBytes) * BITS_PER_CHARACTER / baud;
    std::printf("%-36s %10s %10s %7s %6s\n", "case", "measured s", "floor s", "ratio", "goal");
    char name[64];
    std::snprintf(name, sizeof name, "LPC recovery %u KiB at %u baud", imageBytes / 1024, baud);
    std::printf("%-36s %10.2f %10.2f %6.2fx %5.1fx\n", name, seconds, floor, seconds / floor, GOAL_RATIO);
    BenchRow_Emit(rows, {{name, seconds, floor, "s", "line time of its uuencoded lines"}});
    return 0;
}
