// LPC17xx recovery of an image through the simulated boot ROM, paced at a real line's rate and with the
// chip's flash times, beside its floor: the time the image's uuencoded lines take on that line, plus
// the flash work the chip must do (erasing the sectors the recovery erases, programming the image).
// Beside it, Debian's lpc21isp programs the same plain image into a fresh simulated chip on the same line
// in the same run, against the same floor; the last row sets the two side by side.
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
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

const char* const LPC21ISP = "/usr/bin/lpc21isp";
constexpr uint32_t SERIAL = 0x2C3D4E5F;
constexpr uint32_t PIECE_BYTES = 4096;
constexpr uint32_t LINE_BYTES = 45;
// The recovery erases sectors 0 to 29, the whole flash, in one command.
constexpr uint32_t ERASED_SECTORS = 30;
constexpr double BITS_PER_CHARACTER = 10;
constexpr double GOAL_RATIO = 1.1;
constexpr double GOAL_AGAINST_LPC21ISP = 1.0;
constexpr int RUN_BOUND_MS = 30 * 60 * 1000;
constexpr uint32_t CRYSTAL_KHZ = 14746;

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

double _seconds(std::chrono::microseconds time) {
    return std::chrono::duration<double>(time).count();
}

// Runs a client against a fresh chip with the data sheet's flash times on a line at the baud rate: its
// time in seconds, or -1 with the reason on standard error when it failed or did not start the code.
double _timed(const char* what, uint32_t baud, const std::function<ProcessResult(const std::string&)>& run) {
    qvsim::LpcIsp isp;
    qvsim::LpcBootRomPty pty(isp, baud);
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult result = run(pty.SlavePath());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result.status != 0 || !isp.AwaitStarted(std::chrono::seconds(5))) {
        std::fprintf(stderr, "%s failed (status %d%s):\n%s%s\n", what, result.status,
                     result.timedOut ? ", timed out" : "", result.out.c_str(), result.err.c_str());
        return -1;
    }
    return seconds;
}

std::string _figure(double value, const char* format) {
    char text[32] = "-";
    if (value >= 0)
        std::snprintf(text, sizeof text, format, value);
    return text;
}

// A row of this bench's own table; a goal of 0 is none.
void _print(const BenchRow& row, double goal) {
    const double ratio = row.measured >= 0 && row.floor > 0 ? row.measured / row.floor : -1;
    std::printf("%-40s %10s %10s %7s %6s\n", row.what.c_str(), _figure(row.measured, "%.2f").c_str(),
                _figure(row.floor, "%.2f").c_str(), _figure(ratio, "%.2fx").c_str(),
                goal > 0 ? _figure(goal, "%.1fx").c_str() : "-");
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
    const qvsim::LpcIdentity identity;
    const Fingerprint key = {identity.serial[0], identity.serial[1], identity.serial[2], identity.serial[3]};
    const std::vector<uint8_t> image = BirdWriter::PatternImage(imageBytes, 1);
    const std::string bird = temp / "recovery.bird";
    BirdWriter()
        .AddCode(BirdWriter::TYPE_FIRMWARE, 0, BirdWriter::EncodeRecoveryImage(image, key))
        .AddCode(BirdWriter::TYPE_FIRMWARE, 0x78000, {1, 2, 3, 4})
        .AddInfo(1, "1.0.1", SERIAL, "USBSwitch")
        .Write(bird);
    const std::string plain = temp / "image.bin";
    std::ofstream(plain, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());

    char serial[9];
    std::snprintf(serial, sizeof serial, "%08X", SERIAL);
    // A server nobody answers at: with a file given, the recovery never asks one.
    const double tool = _timed("the recovery", baud, [&](const std::string& port) {
        return RunProcess(UPDATER_PATH,
                          {"-U", "-t", "RECOVER", "-s", port, "-f", bird, "-d", serial, "-o",
                           std::to_string(baud), "-u", "127.0.0.1:9", "-i", temp / "store"},
                          RUN_BOUND_MS);
    });
    double peer = -1;
    if (!std::filesystem::exists(LPC21ISP)) {
        std::fprintf(stderr, "%s is missing: install Debian's lpc21isp package (scripts/setup does)\n",
                     LPC21ISP);
    } else {
        peer = _timed("lpc21isp", baud, [&](const std::string& port) {
            return RunProcess(LPC21ISP,
                              {"-bin", plain, port, std::to_string(baud), std::to_string(CRYSTAL_KHZ)},
                              RUN_BOUND_MS);
        });
    }

    const qvsim::LpcFlashTiming timing;
    const double floor = _uuencoded_characters(imageBytes) * BITS_PER_CHARACTER / baud +
                         _seconds(timing.Erase(ERASED_SECTORS) + timing.Program(imageBytes));
    char name[64];
    std::snprintf(name, sizeof name, "LPC recovery %u KiB at %u baud", imageBytes / 1024, baud);
    const std::string floorWhat = "line time of the uuencoded data + flash time";
    const std::vector<BenchRow> table = {
        {name, tool, floor, "s", floorWhat + " (goal 1.1x)"},
        {"lpc21isp, the same image and chip", peer, floor, "s", floorWhat},
        {"LPC recovery against lpc21isp", tool, peer, "s", "lpc21isp on the same image (goal 1.0x)"},
    };
    std::printf("%-40s %10s %10s %7s %6s\n", "case", "measured s", "floor s", "ratio", "goal");
    _print(table[0], GOAL_RATIO);
    _print(table[1], 0);
    _print(table[2], GOAL_AGAINST_LPC21ISP);
    BenchRow_Emit(rows, table);
    return tool < 0 || peer < 0 ? 1 : 0;
}
