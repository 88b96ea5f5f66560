/*
 * Fixture and helpers for running the updater as a separate process against a served catalogue,
 * with its firmware store in a temporary directory. Acquisition::Run appends the server URL and
 * the store path to each command line and runs the updater with a time limit. The fixture's other
 * members find a device's directory and files in the store. The helpers build the expected
 * build-table text, parse the store's settings file and base64-encode payloads for served answers.
 */
#ifndef QV_TESTS_E2E_ACQUISITIONFIXTURE_H
#define QV_TESTS_E2E_ACQUISITIONFIXTURE_H

#include "RunProcess.h"
#include "ServedCatalogue.h"
#include "TempDirectory.h"
#include "base64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// The updater as a process against a served catalogue, with a store in a temporary directory.

using Fault = UpdateServer::Fault;
using Requests = std::vector<std::string>;

inline const std::string VERSION_LINE = "Updater (Version: 2.11.4 Sep 23 2025)\n";
inline const std::string DEVICE = ServedCatalogue::DEVICE_TEXT;
inline const std::string UNKNOWN_DEVICE = "0BADF00D";
// Limit in milliseconds on each updater run, and on waiting for a helper server's first line.
inline constexpr int PROCESS_TIMEOUT_MS = 60000;

inline std::string BuildRow(const std::string& build, const std::string& version) {
    char line[64];
    // Each column is left-aligned, padded and cut to 15 characters, then ended by a tab or
    // newline: "Build" becomes "Build" plus ten spaces. At most 33 bytes are written.
    snprintf(line, sizeof(line), "%-15.15s\t%-15.15s\n", build.c_str(), version.c_str());
    return line;
}

inline std::string BuildTable(const std::string& serial,
                              const std::vector<std::pair<std::string, std::string>>& rows) {
    // A header, a blank line and the column titles, then one row per build in the order given.
    std::string table = "Build List for device [" + serial + "]:\n\n" + BuildRow("Build", "Version");
    for (const auto& [build, version] : rows)
        table += BuildRow(build, version);
    return table;
}

inline std::map<std::string, std::string> SettingsEntries(const std::string& path) {
    std::map<std::string, std::string> entries;
    std::istringstream lines(ReadWholeFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        // Splits at the first '='. A line without one becomes a key with an empty value, and a
        // repeated key keeps its last value.
        size_t equals = line.find('=');
        entries[line.substr(0, equals)] = equals == std::string::npos ? "" : line.substr(equals + 1);
    }
    return entries;
}

inline std::string Base64Of(const std::string& bytes) {
    size_t length = 0;
    char* text = base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &length);
    std::string encoded(text, length);
    // The encoder's buffer is released with free after length bytes are copied into the string.
    free(text);
    return encoded;
}

// A sanitizer's own bookkeeping (shadow memory, freed blocks held back) outweighs what the tests measure
// of the updater's memory.
#ifdef QV_SANITIZED
constexpr bool MEMORY_MEASURABLE = false;
#else
constexpr bool MEMORY_MEASURABLE = true;
#endif

class Acquisition : public ::testing::Test {
protected:
    // The server URL and store path come after the caller's arguments; an empty url means the
    // catalogue's own.
    ProcessResult Run(std::vector<std::string> arguments, const std::string& url = "",
                      const std::vector<std::string>& environment = {},
                      const std::function<void(pid_t)>& started = {}) {
        arguments.insert(arguments.end(), {"-u", url.empty() ? catalogue.Url() : url, "-i", store.Path()});
        return RunProcess(UPDATER_PATH, arguments, PROCESS_TIMEOUT_MS, environment, started);
    }
    std::string DeviceDirectory(const std::string& serial = DEVICE) { return store / ("updater/" + serial); }
    std::string StoredFile(const std::string& name) { return DeviceDirectory() + "/" + name; }
    // Lists only names ending in .bird, in directory order, and gives an empty list while the
    // directory does not exist.
    std::vector<std::string> StoredBirdFiles() {
        std::vector<std::string> names;
        if (std::filesystem::is_directory(DeviceDirectory()))
            for (const auto& entry : std::filesystem::directory_iterator(DeviceDirectory()))
                if (entry.path().extension() == ".bird")
                    names.push_back(entry.path().filename());
        return names;
    }

    ServedCatalogue catalogue;
    TempDirectory store;
};

#endif
