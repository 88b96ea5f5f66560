// The benches that also run on their own (bench/link_idle, stream_rate, lpc_recovery, share_rate) and this
// program's parts on the emulated USB bus, run as programs that print their rows.
#include "BenchSuite.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

// The exit status of a bench that cannot run here at all (no emulated USB): its rows are left out.
constexpr int UNAVAILABLE = 77;
constexpr int BOUND_MS = 30 * 60 * 1000;

struct Other {
    std::string group;
    std::string program;
    std::vector<std::string> arguments;
};

} // namespace

std::vector<BenchRow> BenchOthers_Rows(const BenchSettings& settings, const BenchLauncher& launcher) {
    const bool brief = settings.brief;
    // This program's own parts on the emulated USB bus, run by the same settings.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    auto part = [&](const std::string& option) {
        std::vector<std::string> arguments = {option, "--runs", std::to_string(settings.runs)};
        if (brief) {
            arguments.push_back("--short");
        }
        return arguments;
    };
    const Other others[] = {{"usb", self, part("--usb")},
                            {"fleet", self, part("--fleet")},
                            {"link-idle", BENCH_LINK_IDLE, {brief ? "1" : "5"}},
                            {"stream-rate", BENCH_STREAM_RATE, {brief ? "0.3" : "2"}},
                            {"lpc-recovery", BENCH_LPC_RECOVERY, {brief ? "8" : "256"}},
                            {"share-rate", BENCH_SHARE_RATE, {brief ? "300" : "2000"}}};
    std::vector<BenchRow> rows;
    for (const Other& other : others) {
        if (!BenchSettings_Wants(settings, other.group)) {
            continue;
        }
        std::vector<std::string> command = {other.program};
        command.insert(command.end(), other.arguments.begin(), other.arguments.end());
        command.push_back("--rows");
        const LaunchResult run = launcher.Run(command, {}, BOUND_MS);
        const std::vector<BenchRow> got = BenchRow_ParseAll(run.out);
        const std::string name = std::filesystem::path(other.program).filename();
        if (run.status == UNAVAILABLE && got.empty()) {
            fprintf(stderr, "%s cannot run here, its rows are left out:\n%s\n", name.c_str(),
                    run.err.c_str());
            continue;
        }
        if (got.empty()) {
            fprintf(stderr, "%s gave no rows (status %d):\n%s%s\n", name.c_str(), run.status, run.out.c_str(),
                    run.err.c_str());
            rows.push_back({name, -1, -1, "", "did not run"});
            continue;
        }
        // Why a row could not be measured is on the program's standard error.
        if (std::any_of(got.begin(), got.end(), [](const BenchRow& row) { return row.measured < 0; })) {
            fprintf(stderr, "%s could not measure every row:\n%s\n", name.c_str(), run.err.c_str());
        }
        rows.insert(rows.end(), got.begin(), got.end());
    }
    return rows;
}
