// The benchmark suite: one table of this project's figures, each beside its floor measured in the same
// run. It runs inside a private network namespace of its own, since its cases discover devices.
// Usage: bench_suite [--short] [--runs N] [--rows] [--usb | --fleet] [--only GROUP[,GROUP...]] (--help
// lists the groups)
//   --short  the brief form: small sizes, one run per case unless --runs says otherwise
//   --rows   prints the rows in their machine-readable form too
//   --usb    only the rows on the emulated USB bus, under umockdev's preload (the suite runs this itself)
//   --fleet  only the fleet rows, under umockdev's preload as well (the suite runs this itself)
//   --only   only the named groups of rows, besides the floors' groups
#include "BenchLauncher.h"
#include "BenchSuite.h"
#include "NetnsRig.h"
#include "SimUsbRig.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>

namespace {

struct Options {
    BenchSettings settings;
    bool rows = false;
    bool usb = false;
    bool fleet = false;
    bool help = false;
};

void _usage(FILE* out) {
    fprintf(out, "usage: bench_suite [--short] [--runs N] [--rows] [--usb] [--only GROUP[,GROUP...]]\n"
                 "  --short  the brief form: small sizes, one run per case unless --runs says otherwise\n"
                 "  --runs   runs per case, the median is taken (default 5)\n"
                 "  --rows   the rows in their machine-readable form too\n"
                 "  --only   only these groups of rows, besides round-trips and link-stop, whose floors the\n"
                 "           others are measured against; the groups:\n"
                 "          ");
    for (const std::string& group : BENCH_CHOSEN_GROUPS) {
        fprintf(out, " %s", group.c_str());
    }
    fprintf(out, "\n");
}

// The comma-separated groups, each one of those a run may be limited to.
bool _parseGroups(const char* list, std::vector<std::string>& groups) {
    std::istringstream items(list);
    for (std::string group; std::getline(items, group, ',');) {
        if (std::find(BENCH_CHOSEN_GROUPS.begin(), BENCH_CHOSEN_GROUPS.end(), group) ==
            BENCH_CHOSEN_GROUPS.end()) {
            fprintf(stderr, "bench_suite: no group of rows is called \"%s\"\n", group.c_str());
            return false;
        }
        groups.push_back(group);
    }
    return !groups.empty();
}

bool _parse(int argc, char** argv, Options& options) {
    unsigned runs = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--short") == 0) {
            options.settings.brief = true;
        } else if (strcmp(argv[i], "--rows") == 0) {
            options.rows = true;
        } else if (strcmp(argv[i], "--usb") == 0) {
            options.usb = true;
        } else if (strcmp(argv[i], "--fleet") == 0) {
            options.fleet = true;
        } else if (strcmp(argv[i], "--help") == 0) {
            options.help = true;
        } else if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc && atoi(argv[i + 1]) > 0) {
            runs = unsigned(atoi(argv[++i]));
        } else if (strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            if (!_parseGroups(argv[++i], options.settings.only)) {
                return false;
            }
        } else {
            return false;
        }
    }
    options.settings.runs = runs > 0 ? runs : options.settings.brief ? 1 : options.settings.runs;
    return true;
}

// The floors first: the later groups are measured against them.
std::vector<BenchRow> _rows(const BenchSettings& settings, const BenchLauncher& launcher) {
    BenchFloors floors;
    std::vector<BenchRow> rows;
    auto add = [&rows](const std::vector<BenchRow>& group) {
        rows.insert(rows.end(), group.begin(), group.end());
    };
    add(BenchRoundTrips_Rows(settings, floors));
    add(BenchLinkStop_Rows(settings, floors));
    if (BenchSettings_Wants(settings, "connect")) {
        add(BenchConnect_Rows(settings));
    }
    if (BenchSettings_Wants(settings, "update")) {
        add(BenchUpdate_Rows(settings, floors, launcher));
    }
    if (BenchSettings_Wants(settings, "download")) {
        add(BenchDownload_Rows(settings, launcher));
    }
    if (BenchSettings_Wants(settings, "discovery")) {
        add(BenchDiscovery_Rows(settings, floors, launcher));
    }
    add(BenchOthers_Rows(settings, launcher));
    return rows;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!_parse(argc, argv, options)) {
        _usage(stderr);
        return 2;
    }
    if (options.help) {
        _usage(stdout);
        return 0;
    }
    if (!qvtest::InRigNamespace()) {
        return qvtest::ReexecuteInRig(argc, argv);
    }
    if ((options.usb || options.fleet) && !qvsim::SimUsb_EnterRig(argv)) {
        return qvsim::SIM_USB_UNAVAILABLE;
    }
    try {
        const BenchLauncher launcher;
        const std::vector<BenchRow> rows = options.usb     ? BenchUsb_Rows(options.settings, launcher)
                                           : options.fleet ? BenchFleet_Rows(options.settings, launcher)
                                                           : _rows(options.settings, launcher);
        printf("%u run(s) per case, medians%s\n", options.settings.runs,
               options.settings.brief ? ", brief sizes" : "");
        BenchRow_PrintTable(stdout, rows);
        BenchRow_Emit(options.rows, rows);
        for (const BenchRow& row : rows) {
            if (row.measured < 0) {
                fprintf(stderr, "not measured: %s\n", row.what.c_str());
                return 1;
            }
        }
        return 0;
    } catch (const std::exception& error) {
        fprintf(stderr, "bench_suite: %s\n", error.what());
        return 1;
    }
}
