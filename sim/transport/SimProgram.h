#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

namespace qvsim {

// What the simulator programs share with the scripts and tests that run them: how they refuse bad
// options, how they are stopped, and the files those wait for.

constexpr int SIM_PROGRAM_BAD_OPTIONS = 2;

// What parse makes of the command line; when it throws, the program names the bad option or value,
// prints its usage on standard error and exits with SIM_PROGRAM_BAD_OPTIONS.
template <typename Parse>
auto SimProgram_Options(const char* program, const std::string& usage, Parse parse) -> decltype(parse()) {
    try {
        return parse();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: bad option or value: %s\n%s", program, error.what(), usage.c_str());
        std::exit(SIM_PROGRAM_BAD_OPTIONS);
    }
}

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it starts afterwards, leaving
// them to whoever waits for the set returned. Call it before any thread starts.
sigset_t SimProgram_BlockStopSignals();

// Writes content to a temporary file beside path and renames it over path, so that a script polling
// for the file sees none, the old one or the whole new one. Throws std::runtime_error.
void SimProgram_WriteFile(const std::string& path, std::string_view content);

} // namespace qvsim
